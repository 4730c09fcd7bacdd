// Replays the installation INI importer's fuzz corpus (findings included)
// through the fuzz target, under the machine's pool and handle checks.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

namespace {

namespace fs = std::filesystem;

TEST(IniImportFuzzReplay, EveryCorpusInputRunsClean) {
    ASSERT_TRUE(fs::is_directory(FUZZ_CORPUS_DIR));
    size_t inputs = 0;
    for (const auto& entry : fs::directory_iterator(FUZZ_CORPUS_DIR)) {
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
        ++inputs;
    }
    EXPECT_GE(inputs, 4u);
    std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                ("tiveox-fuzz-ini-" + std::to_string(::getpid())));
}

}  // namespace
