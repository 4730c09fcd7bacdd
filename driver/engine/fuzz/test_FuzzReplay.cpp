// Replays the filter file's fuzz corpus (findings included) and the producer's
// seeds through the fuzz target, under the machine's pool and handle checks.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

namespace {

namespace fs = std::filesystem;

TEST(FilterFileFuzzReplay, EveryCorpusInputRunsClean) {
    std::stringstream dirs(FUZZ_CORPUS_DIRS);
    std::string dir;
    size_t inputs = 0;
    while (std::getline(dirs, dir, ':')) {
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        for (const auto& entry : fs::directory_iterator(dir)) {
            SCOPED_TRACE(entry.path().string());
            std::ifstream in(entry.path(), std::ios::binary);
            const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
            ++inputs;
        }
    }
    EXPECT_GE(inputs, 4u);
}

}  // namespace
