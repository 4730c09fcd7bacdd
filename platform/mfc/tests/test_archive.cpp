// CArchive and CFile: the archive format byte for byte, damaged files, and the
// memory a load may ask for.
#include <afx.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <new>

// While set, an allocation larger than this many bytes fails the running test
// and is refused: a load must not ask for more than its file could fill.
static std::atomic<size_t> g_AllocationLimit{0};

void* operator new(std::size_t size) {
    size_t limit = g_AllocationLimit.load();
    if (limit != 0 && size > limit) {
        g_AllocationLimit = 0;
        ADD_FAILURE() << "an allocation of " << size << " bytes while loading a file of at most " << limit << " bytes";
        throw std::bad_alloc();
    }
    // The library's operator delete frees with free().
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}

namespace {

class AllocationLimit {
public:
    explicit AllocationLimit(size_t bytes) { g_AllocationLimit = bytes; }
    ~AllocationLimit() { g_AllocationLimit = 0; }
};

// The checked-in file holds, in the class library's archive format: int 15,
// an empty string, "Tiveo Ä 中", int -123456, float 1.5, double -2.25, BYTE
// 0x7F, WORD 0x1234, DWORD 0xDEADBEEF, LONGLONG -2^40 and 300 'x' characters
// (the string form with a 16-bit length).
const wchar_t kFixture[] = L"archive_store.bin";

std::vector<char> ReadAll(const wchar_t* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        // ctest runs the cases as parallel processes: each needs its own file.
        wchar_t name[64];
        swprintf(name, 64, L"tiveox_archive_test_%lu.bin", GetCurrentProcessId());
        m_path = CString(dir) + name;
    }
    void TearDown() override { DeleteFileW(m_path); }

    void WriteBytes(const std::vector<unsigned char>& bytes) {
        CFile f(m_path, CFile::modeCreate | CFile::modeWrite);
        f.Write(bytes.data(), static_cast<UINT>(bytes.size()));
        f.Close();
    }

    CString m_path;
};

TEST_F(ArchiveTest, StoresStringsAndNumbersByteForByteAsTheFixture) {
    {
        CFile file(m_path, CFile::modeCreate | CFile::modeWrite);
        CArchive ar(&file, CArchive::store, 16);  // a small buffer: many flushes
        ar << 15 << CString() << CString(L"Tiveo \u00c4 \u4e2d") << static_cast<LONG>(-123456) << 1.5f << -2.25
           << static_cast<BYTE>(0x7F) << static_cast<WORD>(0x1234) << static_cast<DWORD>(0xDEADBEEF)
           << static_cast<LONGLONG>(-(1LL << 40)) << CString(L'x', 300);
        ar.Close();
        file.Close();
    }
    std::vector<char> expected = ReadAll(kFixture);
    ASSERT_EQ(expected.size(), 667u);
    EXPECT_EQ(ReadAll(m_path), expected);
}

TEST_F(ArchiveTest, LoadsTheFixture) {
    CFile file(kFixture, CFile::modeRead);
    CArchive ar(&file, CArchive::load);
    int version = 0;
    CString empty(L"not empty"), text, longText;
    LONG l = 0;
    float f = 0;
    double d = 0;
    BYTE by = 0;
    WORD w = 0;
    DWORD dw = 0;
    LONGLONG ll = 0;
    ar >> version >> empty >> text >> l >> f >> d >> by >> w >> dw >> ll >> longText;
    EXPECT_EQ(version, 15);
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(text, L"Tiveo \u00c4 \u4e2d");
    EXPECT_EQ(l, -123456);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(d, -2.25);
    EXPECT_EQ(by, 0x7F);
    EXPECT_EQ(w, 0x1234);
    EXPECT_EQ(dw, 0xDEADBEEFu);
    EXPECT_EQ(ll, -(1LL << 40));
    EXPECT_EQ(longText, CString(L'x', 300));
}

TEST_F(ArchiveTest, ReadsEightBitStringsThroughTheAnsiCodePage) {
    // Length prefix without the UTF-16 marker: that many 8-bit characters.
    WriteBytes({3, 'a', 'b', 'c', 0xFF, 4, 0, 'w', 'x', 'y', 'z'});
    CFile file(m_path, CFile::modeRead);
    CArchive ar(&file, CArchive::load);
    CString a, b;
    ar >> a >> b;
    EXPECT_EQ(a, L"abc");
    EXPECT_EQ(b, L"wxyz");
}

TEST_F(ArchiveTest, ShortOrDamagedFilesEndWithTheEndOfFileException) {
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    };
    const Case cases[] = {
        {"int cut short", {1, 2}},
        {"string longer than the file", {0xFF, 0xFE, 0xFF, 10, 'a', 0}},
        {"32-bit length far beyond the file", {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(c.bytes);
        CFile file(m_path, CFile::modeRead);
        CArchive ar(&file, CArchive::load);
        int cause = -1;
        try {
            // The archive's own buffer is the largest thing a load needs here.
            AllocationLimit limit(64 * 1024);
            if (c.bytes.size() == 2) {
                int v;
                ar >> v;
            } else {
                CString s;
                ar >> s;
            }
        } catch (CArchiveException* e) {
            cause = e->m_cause;
            e->Delete();
        }
        EXPECT_EQ(cause, CArchiveException::endOfFile);
    }
}

TEST_F(ArchiveTest, DroppingAnArchiveFlushesItUnlessToldNotTo) {
    for (UINT extra : {0u, static_cast<UINT>(CArchive::bNoFlushOnDelete)}) {
        {
            CFile file(m_path, CFile::modeCreate | CFile::modeWrite);
            CArchive ar(&file, CArchive::store | extra);
            ar << 42;
        }
        CFile file(m_path, CFile::modeRead);
        EXPECT_EQ(file.GetLength(), extra ? 0u : 4u);
    }
}

TEST_F(ArchiveTest, OpeningAMissingFileReportsTheCause) {
    CFile file;
    CFileException error;
    EXPECT_FALSE(file.Open(L"C:\\no\\such\\folder\\file.dat", CFile::modeRead, &error));
    EXPECT_EQ(error.m_cause, CFileException::badPath);
}

class Snapshot : public CObject {
    DECLARE_SERIAL(Snapshot)
public:
    void Serialize(CArchive& ar) override {
        if (ar.IsStoring())
            ar << m_nValue << m_strName;
        else
            ar >> m_nValue >> m_strName;
    }
    int m_nValue = 0;
    CString m_strName;
};
IMPLEMENT_SERIAL(Snapshot, CObject, 1)

TEST_F(ArchiveTest, SerializableObjectsCarryTheirRuntimeClass) {
    CObject* p = RUNTIME_CLASS(Snapshot)->CreateObject();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->IsKindOf(RUNTIME_CLASS(CObject)));
    EXPECT_TRUE(p->IsSerializable());
    EXPECT_STREQ(p->GetRuntimeClass()->m_lpszClassName, "Snapshot");
    EXPECT_FALSE(p->IsKindOf(RUNTIME_CLASS(CException)));

    auto* s = static_cast<Snapshot*>(p);
    s->m_nValue = 7;
    s->m_strName = L"Hifi";
    {
        CFile file(m_path, CFile::modeCreate | CFile::modeWrite);
        CArchive ar(&file, CArchive::store);
        s->Serialize(ar);
        ar.Close();
    }
    Snapshot back;
    {
        CFile file(m_path, CFile::modeRead);
        CArchive ar(&file, CArchive::load);
        back.Serialize(ar);
    }
    EXPECT_EQ(back.m_nValue, 7);
    EXPECT_EQ(back.m_strName, L"Hifi");
    delete p;
}

}  // namespace
