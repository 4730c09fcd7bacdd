// CString: formatting, searching and conversions.
#include <afx.h>

#include <gtest/gtest.h>

namespace {

TEST(CStringTest, ConvertsAnsiTextBothWays) {
    CString s("K\xe4se");  // code page 1252: a-umlaut
    EXPECT_EQ(s, L"K\u00e4se");
    EXPECT_EQ(s.ToAnsi(), std::string("K\xe4se"));
    EXPECT_EQ(CString("abc", 2), L"ab");
}

TEST(CStringTest, FormatTakesWideStringsForPercentS) {
    CString s;
    s.Format(L"%s%s\\%d-%.2f-%04X", L"C:\\App\\", L"Skin", 7, 1.5, 0xBEEFu);
    EXPECT_EQ(s, L"C:\\App\\Skin\\7-1.50-BEEF");
    s.Format(L"%hs", "narrow");
    EXPECT_EQ(s, L"narrow");
    CString longer;
    longer.Format(L"%s|%s", CString(L'a', 400).GetString(), L"end");
    EXPECT_EQ(longer.GetLength(), 404);
}

TEST(CStringTest, SearchAndSlice) {
    CString path(L"C:\\Program Files\\Kestro\\main.jpg");
    EXPECT_EQ(path.Left(path.ReverseFind(L'\\') + 1), L"C:\\Program Files\\Kestro\\");
    EXPECT_EQ(path.Find(L"Kestro"), 17);
    EXPECT_EQ(path.Find(L'x', 100), -1);
    EXPECT_EQ(path.Mid(3, 7), L"Program");
    EXPECT_EQ(path.Right(3), L"jpg");
    EXPECT_EQ(path.Mid(40), L"");
    EXPECT_EQ(CString(L"abc").Left(-1), L"");
}

TEST(CStringTest, EditingOperations) {
    struct Case {
        CString (*op)();
        const wchar_t* expected;
    };
    const Case cases[] = {
        {[] {
             CString s(L"  a b \t");
             s.Trim();
             return s;
         },
         L"a b"},
        {[] {
             CString s(L"xxaxx");
             s.TrimLeft(L'x');
             return s;
         },
         L"axx"},
        {[] {
             CString s(L"a,b,,c");
             s.Replace(L",", L";;");
             return s;
         },
         L"a;;b;;;;c"},
        {[] {
             CString s(L"a-b-c");
             s.Remove(L'-');
             return s;
         },
         L"abc"},
        {[] {
             CString s(L"ac");
             s.Insert(1, L'b');
             return s;
         },
         L"abc"},
        {[] {
             CString s(L"abcdef");
             s.Delete(1, 2);
             return s;
         },
         L"adef"},
        {[] {
             CString s(L"MiXeD");
             s.MakeUpper();
             return s;
         },
         L"MIXED"},
        {[] {
             CString s(L"MiXeD");
             s.MakeLower();
             return s;
         },
         L"mixed"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.op(), c.expected);
}

TEST(CStringTest, TokenizeSkipsEmptyTokens) {
    CString list(L"12,,34, 5");
    int pos = 0;
    std::vector<CString> tokens;
    for (CString t = list.Tokenize(L",", pos); pos != -1; t = list.Tokenize(L",", pos))
        tokens.push_back(t);
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[0], L"12");
    EXPECT_EQ(tokens[1], L"34");
    EXPECT_EQ(tokens[2], L" 5");
}

TEST(CStringTest, CompareNoCaseIgnoresOnlyCase) {
    EXPECT_EQ(CString(L"IDS_MessageBox").CompareNoCase(L"ids_messagebox"), 0);
    EXPECT_NE(CString(L"IDS_A").CompareNoCase(L"IDS_B"), 0);
    EXPECT_NE(CString(L"IDS_A").Compare(L"ids_a"), 0);
}

TEST(CStringTest, BufferAccessRereadsTheLength) {
    CString s;
    DWORD n = GetCurrentDirectoryW(MAX_PATH, s.GetBuffer(MAX_PATH));
    s.ReleaseBuffer();
    EXPECT_EQ(static_cast<DWORD>(s.GetLength()), n);
}

TEST(CollectionsTest, MapStringToStringReplacesAndIterates) {
    CMapStringToString map;
    map.SetAt(L"IDS_B", L"two");
    map[L"IDS_A"] = L"one";
    map.SetAt(L"IDS_B", L"second");
    CString v;
    EXPECT_TRUE(map.Lookup(L"IDS_B", v));
    EXPECT_EQ(v, L"second");
    EXPECT_FALSE(map.Lookup(L"ids_b", v));
    int count = 0;
    for (POSITION pos = map.GetStartPosition(); pos != nullptr;) {
        CString key, value;
        map.GetNextAssoc(pos, key, value);
        ++count;
    }
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(map.RemoveKey(L"IDS_A"));
    EXPECT_EQ(map.GetCount(), 1);
}

TEST(CollectionsTest, ArraysInsertRemoveAndGrow) {
    CArray<int, int> a;
    a.Add(1);
    a.Add(3);
    a.InsertAt(1, 2);
    a.SetAtGrow(5, 6);
    ASSERT_EQ(a.GetSize(), 6);
    EXPECT_EQ(a[1], 2);
    EXPECT_EQ(a[4], 0);
    a.RemoveAt(3, 2);
    EXPECT_EQ(a.GetSize(), 4);
    EXPECT_EQ(a[3], 6);

    int x = 1, y = 2;
    CTypedPtrArray<CPtrArray, int*> typed;
    typed.Add(&x);
    typed.Add(&y);
    EXPECT_EQ(*typed[1], 2);
    EXPECT_EQ(typed.GetAt(0), &x);
}

}  // namespace
