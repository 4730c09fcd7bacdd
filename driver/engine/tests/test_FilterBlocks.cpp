// The filter-parameter file's loader, its block format and the refusal of
// damaged files.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <wdk/sim.h>

#include "FilterFileFixture.h"

namespace {

namespace fs = std::filesystem;
using namespace filterfile;

class FilterFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("filterfile-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root_ / "windows" / "System");
        wdk::SetMachineRoots({root_.string(), (root_ / "windows").string(), ""});
        wdk::ClearLog();
    }
    void TearDown() override { fs::remove_all(root_); }

    void Install(const std::vector<UCHAR>& region, const std::string& name = "LxiFltr_TiveoX.dll") {
        auto file = ReadBytes(Path("LxiFltr_TiveoX.dll"));
        file.resize(FILTER_FILE_FIRST_BLOCK);
        file.insert(file.end(), region.begin(), region.end());
        std::ofstream(root_ / "windows" / "System" / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }

    std::vector<std::string> LoaderLines() {
        std::vector<std::string> lines;
        for (const auto& line : wdk::LogLines())
            if (line.rfind("[LoadFilterBlocks]", 0) == 0)
                lines.push_back(line);
        return lines;
    }

    fs::path root_;
};

bool TableIsEmpty(const FILTER_BLOCK_TABLE& table) {
    for (PUCHAR block : table.Blocks)
        if (block != nullptr)
            return false;
    return true;
}

TEST_F(FilterFileTest, TheInstalledFileLoadsFromTheSystemFolderAndDecodesAsProduced) {
    Install(ScrambledRegion());
    FILTER_BLOCK_TABLE table = {};
    ASSERT_TRUE(LoadFilterBlocks(&table, "LxiFltr_TiveoX.dll"));
    EXPECT_TRUE(LoaderLines().empty());

    const auto coefficients = ReadValues<float>("coefficients.bin");
    size_t next = 0;
    float x[FILTER_PARTITION_POINTS];
    for (int b = 0; b < FILTER_BLOCK_COUNT; ++b) {
        ASSERT_NE(table.Blocks[b], nullptr);
        FILTER_BLOCK_INFO info;
        ULONG length;
        std::memcpy(&length, table.Blocks[b] + 1, 4);
        ASSERT_EQ(ParseFilterBlock(table.Blocks[b], length, &info), FilterBlockOk) << b;
        CFilterBitReader reader(table.Blocks[b], info);
        for (ULONG p = 0; p < PartitionCount(info); ++p) {
            DecodeFilterPartition(&reader, info, x);
            ASSERT_LE(next + FILTER_PARTITION_POINTS, coefficients.size());
            ASSERT_EQ(0, std::memcmp(x, coefficients.data() + next, sizeof(x))) << "block " << b << " partition " << p;
            next += FILTER_PARTITION_POINTS;
        }
    }
    EXPECT_EQ(next, coefficients.size()) << "every produced partition was decoded";

    // A loaded table is kept, whatever the name.
    PUCHAR first = table.Blocks[0];
    EXPECT_TRUE(LoadFilterBlocks(&table, "missing.dll"));
    EXPECT_EQ(table.Blocks[0], first);

    PUCHAR copy[FILTER_BLOCK_COUNT];
    EXPECT_EQ(CopyFilterBlockTable(&table, copy), 13u);
    EXPECT_EQ(0, std::memcmp(copy, table.Blocks, sizeof(copy)));
    FreeFilterBlocks(&table);
    EXPECT_TRUE(TableIsEmpty(table));
    std::memset(copy, 0x5A, sizeof(copy));
    EXPECT_EQ(CopyFilterBlockTable(&table, copy), 0u);
    EXPECT_EQ(copy[12], nullptr);
}

TEST_F(FilterFileTest, AFullPathIsOpenedAsGiven) {
    Install(ScrambledRegion(), "elsewhere.dll");
    FILTER_BLOCK_TABLE table = {};
    EXPECT_TRUE(LoadFilterBlocks(&table, "\\SystemRoot\\System\\elsewhere.dll"));
    FreeFilterBlocks(&table);
    EXPECT_FALSE(LoadFilterBlocks(&table, nullptr));
}

// One damage to the produced file, made on its plain region.
struct Damage {
    const char* name;
    std::function<void(std::vector<UCHAR>* plain, const std::vector<size_t>& blocks)> apply;
    const char* reason;
};

void SetLength(std::vector<UCHAR>* plain, size_t block, ULONG length) {
    std::memcpy(plain->data() + block + 1, &length, 4);
}

TEST_F(FilterFileTest, DamagedFilesAreRefusedWithOneLineAndNothingKept) {
    const Damage damages[] = {
        {"truncated header", [](auto* p, auto& b) { p->resize(b[12] + 7); }, "block 12: short header"},
        {"truncated body", [](auto* p, auto& b) { p->resize(b[5] + 100); }, "block 5: length beyond the file"},
        {"length 0", [](auto* p, auto& b) { SetLength(p, b[3], 0); }, "block 3: length below the header"},
        {"length 10", [](auto* p, auto& b) { SetLength(p, b[0], 10); }, "block 0: length below the header"},
        {"length 11", [](auto* p, auto& b) { SetLength(p, b[0], 11); }, "block 0: scale exponent outside 1..31"},
        {"huge length", [](auto* p, auto& b) { SetLength(p, b[2], 0xFFFFFFF0u); }, "block 2: length beyond the file"},
        {"type 3", [](auto* p, auto& b) { (*p)[b[4]] = 3; }, "block 4: type is not 2"},
        {"rate code 5", [](auto* p, auto& b) { (*p)[b[6] + 10] = 5; }, "block 6: unknown rate code"},
        {"label count 0x80", [](auto* p, auto& b) { (*p)[b[7] + 69] = 0x80; }, "block 7: label count 0x80..0xFE"},
        {"label count 0xFE", [](auto* p, auto& b) { (*p)[b[7] + 69] = 0xFE; }, "block 7: label count 0x80..0xFE"},
        {"limit of 300",
         [](auto* p, auto& b) {
             (*p)[b[8] + 24 + 2] = 300 & 0xFF;
             (*p)[b[8] + 24 + 3] = 300 >> 8;
         },
         "block 8: tail band limit outside 0..256"},
        {"limit of -1",
         [](auto* p, auto& b) {
             (*p)[b[8] + 24 + 22] = 0xFF;
             (*p)[b[8] + 24 + 23] = 0xFF;
         },
         "block 8: tail band limit outside 0..256"},
        {"scale exponent 0", [](auto* p, auto& b) { (*p)[b[9] + 13] = 0; }, "block 9: scale exponent outside 1..31"},
        {"scale exponent 32", [](auto* p, auto& b) { (*p)[b[9] + 13] = 32; }, "block 9: scale exponent outside 1..31"},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        auto plain = PlainRegion();
        damage.apply(&plain, BlockOffsets(plain));
        Scramble(&plain);
        Install(plain);
        wdk::ClearLog();
        FILTER_BLOCK_TABLE table = {};
        EXPECT_FALSE(LoadFilterBlocks(&table, "LxiFltr_TiveoX.dll"));
        EXPECT_TRUE(TableIsEmpty(table));
        EXPECT_EQ(LoaderLines(),
                  std::vector<std::string>{std::string("[LoadFilterBlocks] LxiFltr_TiveoX.dll: ") + damage.reason});
        EXPECT_TRUE(wdk::OutstandingPool().empty());
    }
}

TEST_F(FilterFileTest, MissingShortAndOverlongNamesAreRefused) {
    FILTER_BLOCK_TABLE table = {};
    EXPECT_FALSE(LoadFilterBlocks(&table, "LxiFltr_TiveoX.dll"));
    EXPECT_EQ(LoaderLines(), std::vector<std::string>{"[LoadFilterBlocks] LxiFltr_TiveoX.dll: not found"});

    // Shorter than the part before the first block.
    std::ofstream(root_ / "windows" / "System" / "short.dll") << "too short";
    wdk::ClearLog();
    EXPECT_FALSE(LoadFilterBlocks(&table, "short.dll"));
    EXPECT_EQ(LoaderLines(), std::vector<std::string>{"[LoadFilterBlocks] short.dll: block 0: short header"});

    // "System\" + 72 characters + terminator fill the 80-byte buffer exactly.
    const std::string fits(72, 'n'), tooLong(73, 'n');
    Install(ScrambledRegion(), fits);
    EXPECT_TRUE(LoadFilterBlocks(&table, fits.c_str()));
    FreeFilterBlocks(&table);
    Install(ScrambledRegion(), tooLong);
    wdk::ClearLog();
    EXPECT_FALSE(LoadFilterBlocks(&table, tooLong.c_str()));
    EXPECT_EQ(LoaderLines(), (std::vector<std::string>{"[LoadFilterBlocks] " + tooLong + ": name too long",
                                                       "[LoadFilterBlocks] " + tooLong + ": not found"}));
    EXPECT_TRUE(TableIsEmpty(table));
}

TEST_F(FilterFileTest, AFailedBlockAllocationFreesWhatWasLoaded) {
    Install(ScrambledRegion());
    int allowed = 6;
    wdk::SetPoolAllocationFilter(
        [&](POOL_TYPE, SIZE_T, ULONG tag) { return tag != FILTER_BLOCK_POOL_TAG || allowed-- > 0; });
    FILTER_BLOCK_TABLE table = {};
    EXPECT_FALSE(LoadFilterBlocks(&table, "LxiFltr_TiveoX.dll"));
    wdk::SetPoolAllocationFilter(nullptr);
    EXPECT_TRUE(TableIsEmpty(table));
    EXPECT_EQ(LoaderLines(), std::vector<std::string>{"[LoadFilterBlocks] LxiFltr_TiveoX.dll: block 6: out of memory"});
}

// A block written by hand: header fields, label, then stream bytes.
std::vector<UCHAR> HandBlock(UCHAR maxWidth, UCHAR exponent, UCHAR labelCount, std::vector<UCHAR> stream) {
    std::vector<UCHAR> block(70, 0);
    block[0] = 2;
    block[9] = 1;
    block[10] = 0;
    block[11] = 0x02;
    block[12] = maxWidth;
    block[13] = exponent;
    block[69] = labelCount;
    if (labelCount != 0xFF)
        block.insert(block.end(), labelCount + 1u, 0xEE);
    block.insert(block.end(), stream.begin(), stream.end());
    const ULONG length = ULONG(block.size());
    std::memcpy(block.data() + 1, &length, 4);
    return block;
}

TEST(FilterBlock, CoefficientGroupsDecodeByWidth) {
    struct Case {
        const char* name;
        UCHAR maxWidth, exponent, labelCount;
        std::vector<UCHAR> stream;
        std::vector<float> first;  // the partition's first values
    };
    // Width 3 <= max: values in 3 bits (5 = 101b reads -3). Width 4 > max 2: 2-bit
    // values shifted by 2. Exponent 3 scales by 1/4; exponent 31 by 1/2^30.
    const Case cases[] = {
        {"width 3", 8, 1, 0xFF, {0x03 | (5 << 5), 0x00}, {-3, 0}},
        {"width 3 one label byte", 8, 1, 0, {0x03 | (3 << 5), 0x00}, {3, 0}},
        {"width 3 label of 4", 8, 1, 3, {0x03 | (2 << 5), 0x00}, {2, 0}},
        {"width 4 above max 2", 2, 1, 0xFF, {0x04 | (1 << 5), 0x01}, {4, -8}},
        {"exponent 3", 8, 3, 0xFF, {0x03 | (3 << 5), 0x00}, {0.75f, 0}},
        {"exponent 31", 8, 31, 0xFF, {0x03 | (1 << 5), 0x00}, {1.0f / 1073741824.0f, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto block = HandBlock(c.maxWidth, c.exponent, c.labelCount, c.stream);
        FILTER_BLOCK_INFO info;
        ASSERT_EQ(ParseFilterBlock(block.data(), ULONG(block.size()), &info), FilterBlockOk);
        CFilterBitReader reader(block.data(), info);
        float x[FILTER_PARTITION_POINTS];
        DecodeFilterPartition(&reader, info, x);
        for (size_t i = 0; i < c.first.size(); ++i)
            EXPECT_EQ(x[i], c.first[i]) << i;
        // Past the block every byte reads 0: the rest is silent.
        for (size_t i = 32; i < FILTER_PARTITION_POINTS; ++i)
            ASSERT_EQ(x[i], 0.0f) << i;
    }
    // Exponents outside 1..31 have no scale: the block does not parse.
    for (UCHAR exponent : {0, 32, 255}) {
        const auto block = HandBlock(8, exponent, 0xFF, {0x03, 0x00});
        FILTER_BLOCK_INFO info;
        EXPECT_EQ(ParseFilterBlock(block.data(), ULONG(block.size()), &info), FilterBlockBadScale) << int(exponent);
    }
    // Width 0 takes its 5 bits and gives 16 zeros; the next width is bits 5..9.
    const auto block = HandBlock(8, 1, 0xFF, {0x60, 0x1C, 0x00});  // w0, w3, value 7 -> -1
    FILTER_BLOCK_INFO info;
    ASSERT_EQ(ParseFilterBlock(block.data(), ULONG(block.size()), &info), FilterBlockOk);
    CFilterBitReader reader(block.data(), info);
    float x[FILTER_PARTITION_POINTS];
    DecodeFilterPartition(&reader, info, x);
    EXPECT_EQ(x[15], 0.0f);
    EXPECT_EQ(x[16], -1.0f);
}

TEST(FilterBlock, FieldsPastTheLengthReadAsZero) {
    auto block = HandBlock(8, 1, 0xFF, {});
    block.resize(40);  // ends inside the tail band limits
    const ULONG length = 40;
    std::memcpy(block.data() + 1, &length, 4);
    block[24] = 7;
    FILTER_BLOCK_INFO info;
    ASSERT_EQ(ParseFilterBlock(block.data(), length, &info), FilterBlockOk);
    EXPECT_EQ(info.TailLimit[0], 7);
    EXPECT_EQ(info.TailLimit[11], 0);
    EXPECT_EQ(info.Matrix[9], 0);
    EXPECT_EQ(ParseFilterBlock(block.data(), length - 1, &info), FilterBlockShort) << "length beyond the bytes";
}

TEST(FilterBlock, LookupTakesTheFirstMatchAndAnyRateMatchesEveryRate) {
    const FILTER_BLOCK_KEY keys[FILTER_BLOCK_COUNT] = {
        {FILTER_RATE_ANY, 0},
        {48000, 1},
        {44100, 1},
        {FILTER_RATE_ANY, 1},
        {48000, 1},
        {0, 0},
        {0, 0},
        {0, 0},
        {0, 0},
        {0, 0},
        {0, 0},
        {0, 0},
        {44100, 9},
    };
    struct {
        LONG mode, rate, block;
    } cases[] = {{1, 48000, 1},  {1, 44100, 2},  {1, 96000, 3}, {0, 8000, 0},
                 {9, 44100, 12}, {9, 48000, -1}, {2, 48000, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(FindFilterBlock(keys, c.mode, c.rate), c.block) << c.mode << " " << c.rate;
}

TEST(FilterBlock, TailCoverageCountsBinsAndMirrors) {
    struct Case {
        std::vector<SHORT> limits;
        std::vector<std::pair<int, ULONG>> expect;  // bin, count
    };
    const Case cases[] = {
        {{256, 128, 0}, {{0, 2}, {127, 2}, {128, 1}, {383, 1}, {384, 2}, {511, 2}}},
        {{-5, 0, 1}, {{0, 1}, {1, 0}, {510, 0}, {511, 1}}},
        {{256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256}, {{0, 12}, {255, 12}, {256, 12}, {511, 12}}},
        {{10, 20, 30}, {{5, 3}, {15, 2}, {25, 1}, {486, 1}, {496, 2}, {506, 3}}},
    };
    for (const auto& c : cases) {
        SHORT limits[FILTER_TAIL_PARTITIONS] = {};
        std::copy(c.limits.begin(), c.limits.end(), limits);
        ULONG count[FILTER_PARTITION_POINTS];
        BuildTailCoverage(limits, count);
        for (const auto& [bin, n] : c.expect)
            EXPECT_EQ(count[bin], n) << "bin " << bin;
    }
}

}  // namespace
