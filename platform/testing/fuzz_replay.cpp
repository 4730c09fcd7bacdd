// Replays a fuzz target's corpus folders (findings included) through its
// entry point, without libFuzzer: what fuzzing once found stays fixed. The
// build names the folders (FUZZ_CORPUS_DIRS, ':'-separated) and the suite.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

namespace {

namespace fs = std::filesystem;

TEST(FUZZ_SUITE_NAME, EveryCorpusInputRunsClean) {
    if (LLVMFuzzerInitialize != nullptr) {
        int argc = 0;
        char** argv = nullptr;
        ASSERT_EQ(LLVMFuzzerInitialize(&argc, &argv), 0);
    }
    std::stringstream dirs(FUZZ_CORPUS_DIRS);
    std::string dir;
    size_t inputs = 0;
    while (std::getline(dirs, dir, ':')) {
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& path : files) {
            SCOPED_TRACE(path.string());
            std::ifstream in(path, std::ios::binary);
            const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
            ++inputs;
        }
    }
    EXPECT_GE(inputs, 4u);
}

}  // namespace
