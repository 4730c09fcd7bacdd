// The XML class: parsing with repair, building in place, attributes and
// references, and the bounds of its element records.
#include <gtest/gtest.h>

#include <string>

#include "XmlDocument.h"

namespace {

// Copies each UTF-16 unit into one char, so ASCII text comes through unchanged and anything wider
// is cut. Tests whose expected text goes beyond ASCII have to compare the UTF-16 strings directly.
std::string Narrow(const std::u16string& s) {
    return std::string(s.begin(), s.end());
}

TEST(XmlDocumentTest, EmptyTextHasNoElementAndNoResult) {
    CXmlDocument doc;
    EXPECT_FALSE(doc.SetDocument(u""));
    EXPECT_FALSE(doc.FindElement());
    EXPECT_EQ(Narrow(doc.GetResult()), "<no_root_element/>");
}

TEST(XmlDocumentTest, DeclarationOnlyThenPresetIsAppendedShort) {
    CXmlDocument doc;
    EXPECT_FALSE(doc.SetDocument(u"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"));
    EXPECT_EQ(Narrow(doc.GetResult()), "<no_root_element/>");
    // The failed parse keeps the text it was given, so the new element goes after the declaration
    // and its line break. With no flags an element without text is written in the short form and
    // followed by CR LF.
    ASSERT_TRUE(doc.AddElement(u"Preset"));
    EXPECT_EQ(Narrow(doc.GetDocument()), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Preset/>\r\n");
}

TEST(XmlDocumentTest, ChildOfAnEmptyElementOpensIt) {
    CXmlDocument doc;
    doc.SetDocument(u"");
    ASSERT_TRUE(doc.AddElement(u"Preset"));
    ASSERT_TRUE(doc.SetAttribute(u"Name", u"x"));
    // From here new elements become children of Preset. The first one turns the short `<Preset
    // Name="x"/>` into a start tag and an end tag.
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.AddElement(u"Effect"));
    ASSERT_TRUE(doc.AddElement(u"Effect"));
    // An added element becomes the current one, so this attribute goes to the second Effect and
    // leaves the first as it was.
    ASSERT_TRUE(doc.SetAttribute(u"Name", u"second"));
    ASSERT_TRUE(doc.LeaveElement());
    // Preset is current again. Its start tag grows while two children already stand behind it, so
    // their text has to move along with it.
    ASSERT_TRUE(doc.SetAttribute(u"Version", u"1.0"));
    const std::string expected =
        "<Preset Name=\"x\" Version=\"1.0\">\r\n<Effect/>\r\n<Effect Name=\"second\"/>\r\n</Preset>\r\n";
    EXPECT_EQ(Narrow(doc.GetDocument()), expected);
    // What was built reads back as one well-formed tree.
    CXmlDocument back;
    ASSERT_TRUE(back.SetDocument(doc.GetDocument().c_str()));
    ASSERT_TRUE(back.FindElement(u"Preset"));
    ASSERT_TRUE(back.FindChildElement(u"Effect"));
    // Each search goes on from the child found last. This call reaches the second Effect, and a
    // third finds nothing.
    ASSERT_TRUE(back.FindChildElement(u"Effect"));
    EXPECT_EQ(Narrow(back.GetChildAttribute(u"Name")), "second");
    EXPECT_FALSE(back.FindChildElement(u"Effect"));
}

TEST(XmlDocumentTest, ChildFlagAndBeforeFlagPlaceElements) {
    CXmlDocument doc;
    doc.SetDocument(u"<r><b/></r>");
    ASSERT_TRUE(doc.FindElement(u"r"));
    ASSERT_TRUE(doc.FindChildElement(u"b"));
    // The current element is r and its child position is b, so c becomes a child of r and lands
    // after b.
    ASSERT_TRUE(doc.AddElement(u"c", u"", CXmlDocument::kAddChild | CXmlDocument::kAddNoLineBreak));
    ASSERT_TRUE(doc.EnterElement());  // the new child c is current
    // The new element goes in front of the current c, between b and c, and the "<" in its text is
    // written as a reference.
    ASSERT_TRUE(doc.AddElement(u"a", u"x<y", CXmlDocument::kAddBefore | CXmlDocument::kAddNoLineBreak));
    EXPECT_EQ(Narrow(doc.GetDocument()), "<r><b/><a>x&lt;y</a><c/></r>");
    CXmlDocument back;
    ASSERT_TRUE(back.SetDocument(doc.GetDocument().c_str()));
    // An empty document has no current element that could take a child, so the call is refused.
    EXPECT_FALSE(CXmlDocument().AddElement(u"x", u"", CXmlDocument::kAddChild));
}

TEST(XmlDocumentTest, CDataSplitsItsOwnTerminator) {
    CXmlDocument doc;
    // The text holds the very characters that end a section. It is cut after "]]": the first
    // section holds "a]]" and the second ">b", so neither contains the full terminator.
    ASSERT_TRUE(doc.AddElement(u"d", u"a]]>b", CXmlDocument::kAddCData | CXmlDocument::kAddNoLineBreak));
    EXPECT_EQ(Narrow(doc.GetDocument()), "<d><![CDATA[a]]]]><![CDATA[>b]]></d>");
    CXmlDocument parsed;
    EXPECT_TRUE(parsed.SetDocument(doc.GetDocument().c_str()));
}

TEST(XmlDocumentTest, UnendedChildIsClosedAndStillFound) {
    CXmlDocument doc;
    EXPECT_FALSE(doc.SetDocument(u"<a><b></a>"));
    // Offset 3 is the start of `<b>`. The end tag that shows b was left open begins at 6, and
    // offset2 is the slash after its "<".
    EXPECT_EQ(Narrow(doc.GetResult()), "<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"7\"/>");
    ASSERT_TRUE(doc.FindElement(u"a"));
    EXPECT_TRUE(doc.FindChildElement(u"b"));
}

TEST(XmlDocumentTest, LoneEndTagIsIgnored) {
    CXmlDocument doc;
    EXPECT_FALSE(doc.SetDocument(u"<a></b><c/></a>"));
    EXPECT_EQ(Narrow(doc.GetResult()), "<lone_end_tag tagname=\"b\" offset=\"3\"/>");
    ASSERT_TRUE(doc.FindElement(u"a"));
    EXPECT_TRUE(doc.FindChildElement(u"c"));
    // The search goes on among the siblings of a, not inside it, so c does not count.
    EXPECT_FALSE(doc.FindElement());
}

TEST(XmlDocumentTest, QuotedGreaterThanStaysInTheValue) {
    CXmlDocument doc;
    // This parses as well formed because the slash belongs to the value of w. The tag is therefore
    // a start tag, and the closing tag at the end matches it.
    ASSERT_TRUE(doc.SetDocument(u"<a v='1>2' w=x/><!-- c --></a>"));
    ASSERT_TRUE(doc.FindElement(u"a"));
    EXPECT_EQ(Narrow(doc.GetAttribute(u"v")), "1>2");
    // An unquoted value keeps a slash written right after it.
    EXPECT_EQ(Narrow(doc.GetAttribute(u"w")), "x/");
}

TEST(XmlDocumentTest, SetAttributeReplacesAndEscapes) {
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetDocument(u"<a n='old' m=\"2\"><b/></a>"));
    ASSERT_TRUE(doc.FindElement(u"a"));
    // The new value is longer than the old one and its single quotes become double ones, so m and
    // the child b both move to the right.
    ASSERT_TRUE(doc.SetAttribute(u"n", u"say \"hi\" & <go>"));
    EXPECT_EQ(Narrow(doc.GetDocument()), "<a n=\"say &quot;hi&quot; &amp; &lt;go&gt;\" m=\"2\"><b/></a>");
    EXPECT_EQ(Narrow(doc.GetAttribute(u"n")), "say \"hi\" & <go>");
    // The records behind the change moved with it.
    ASSERT_TRUE(doc.FindChildElement(u"b"));
    // Makes b current, so that the next attribute is written through a record whose offset had to
    // be shifted by the change above.
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.SetAttribute(u"k", 7));
    EXPECT_EQ(Narrow(doc.GetDocument()), "<a n=\"say &quot;hi&quot; &amp; &lt;go&gt;\" m=\"2\"><b k=\"7\"/></a>");
    EXPECT_FALSE(CXmlDocument().SetAttribute(u"k", 1));
}

// A reference that can be resolved is replaced on reading. One that cannot is returned exactly as
// written, with its ampersand and semicolon.
TEST(XmlDocumentTest, ReferencesInValues) {
    struct Case {
        const char16_t* stored;
        std::u16string expected;
    } cases[] = {
        {u"a&lt;b&amp;c", u"a<b&c"},
        {u"&#65;&#x42;&#x1F600;", u"AB\U0001F600"},
        {u"&eacute;&Alpha;&apos;", u"\u00e9\u0391'"},
        {u"&unknown;", u"&unknown;"},
        {u"&#0;", u"&#0;"},
        // Past the last code point, a surrogate, overflowing digits, no digits.
        {u"&#1114112;", u"&#1114112;"},
        {u"&#x110000;", u"&#x110000;"},
        {u"&#xD800;", u"&#xD800;"},
        {u"&#99999999;", u"&#99999999;"},
        {u"&#x;", u"&#x;"},
        // More than nine characters before the semicolon.
        {u"&abcdefghij;", u"&abcdefghij;"},
    };
    for (const Case& c : cases) {
        CXmlDocument doc;
        std::u16string text = u"<a v=\"" + std::u16string(c.stored) + u"\"/>";
        ASSERT_TRUE(doc.SetDocument(text.c_str()));
        ASSERT_TRUE(doc.FindElement());
        // Compared as UTF-16, because &#x1F600; gives a surrogate pair and the named letters lie
        // outside ASCII. The narrowed text is just for the failure message.
        EXPECT_EQ(doc.GetAttribute(u"v"), c.expected) << Narrow(c.stored);
    }
}

TEST(XmlDocumentTest, QuoteReadsBackUnchanged) {
    CXmlDocument doc;
    ASSERT_TRUE(doc.AddElement(u"a"));
    ASSERT_TRUE(doc.SetAttribute(u"v", u"1\"2'3"));
    // Values are written between double quotes, so a double quote inside one must be stored as a
    // reference or it would end the value early.
    EXPECT_NE(doc.GetDocument().find(u"&quot;"), std::u16string::npos);
    CXmlDocument back;
    ASSERT_TRUE(back.SetDocument(doc.GetDocument().c_str()));
    ASSERT_TRUE(back.FindElement(u"a"));
    EXPECT_EQ(Narrow(back.GetAttribute(u"v")), "1\"2'3");
}

TEST(XmlDocumentTest, MalformedNodesAreListed) {
    struct Case {
        const char16_t* text;
        const char* result;
    } cases[] = {
        {u"<a><1/></a>", "<first_tag_syntax offset=\"3\"/>"},
        {u"<a><!x></a>", "<exclamation_tag_syntax offset=\"3\"/>"},
        {u"<a><!-x></a>", "<comment_tag_syntax offset=\"3\"/>"},
        {u"<a><![x></a>", "<cdata_section_syntax offset=\"3\"/>"},
        {u"<!DOCTYPE a [<!Q>]><a/>", "<doctype_tag_syntax offset=\"13\"/>"},
        {u"<a><b x='1", "<unterminated_tag_syntax type=\"start_tag\" offset=\"3\"/>"},
        {u"<a/><!-- x", "<unterminated_tag_syntax type=\"comment\" offset=\"4\"/>"},
        {u"<a/><b/>", "<root_has_sibling/>"},
    };
    for (const Case& c : cases) {
        CXmlDocument doc;
        EXPECT_FALSE(doc.SetDocument(c.text)) << Narrow(c.text);
        // Looks for the entry inside the result instead of comparing the whole, since one fault
        // can bring others: `<a><b x='1` also leaves a without an end tag. Offsets count
        // characters from 0, so the 13 of `<!DOCTYPE a [` put `<!Q>` at offset 13.
        EXPECT_NE(Narrow(doc.GetResult()).find(c.result), std::string::npos)
            << Narrow(c.text) << ": " << Narrow(doc.GetResult());
    }
    CXmlDocument fine;
    // A ">" inside a quoted entity value does not end the declaration, and markup inside a CDATA
    // section is plain text.
    EXPECT_TRUE(fine.SetDocument(u"<!DOCTYPE a [<!ENTITY e \"x>\"><!-- c -->]><?pi x?><a><![CDATA[<b>]]></a>"));
}

TEST(XmlDocumentTest, ResultTextStopsNearAThousandCharacters) {
    std::u16string text = u"<a>";
    // Each stray end tag adds an entry of about 40 characters, so 200 of them would give some
    // 8,000 without a bound. The list may run past 1,000 by the entry that crosses it, hence the
    // upper limit of 1,100 below.
    for (int i = 0; i < 200; ++i) {
        text += u"</zz>";
    }
    text += u"</a>";
    CXmlDocument doc;
    EXPECT_FALSE(doc.SetDocument(text.c_str()));
    EXPECT_GT(doc.GetResult().size(), 999u);
    EXPECT_LT(doc.GetResult().size(), 1100u);
}

// The record keeps a 10-bit end-tag length and a 16-bit level: a longer end
// tag or deeper nesting makes the text not well formed instead of wrapping.
TEST(XmlDocumentTest, EndTagLengthAndLevelAreBounded) {
    std::u16string longName(8000, u'n');
    // The end tag is 8,003 characters long with its brackets and slash, while ten bits count up to
    // 1,023.
    std::u16string text = u"<" + longName + u"></" + longName + u">";
    CXmlDocument doc;
    EXPECT_FALSE(doc.SetDocument(text.c_str()));
    EXPECT_NE(Narrow(doc.GetResult()).find("end_tag_too_long"), std::string::npos);

    std::u16string nested;
    // Well past the 65,535 that a 16-bit level can count.
    const int depth = 100000;
    for (int i = 0; i < depth; ++i) {
        nested += u"<e>";
    }
    for (int i = 0; i < depth; ++i) {
        nested += u"</e>";
    }
    EXPECT_FALSE(doc.SetDocument(nested.c_str()));
    EXPECT_NE(Narrow(doc.GetResult()).find("element_too_deep_or_long"), std::string::npos);

    // The deepest level the record holds is still well formed.
    std::u16string deepest;
    // The loop runs to kMaxLevel inclusive, which opens kMaxLevel + 1 elements. With the root at
    // level 0, the innermost one is at kMaxLevel itself.
    for (int i = 0; i <= CXmlDocument::kMaxLevel; ++i) {
        deepest += u"<e>";
    }
    for (int i = 0; i <= CXmlDocument::kMaxLevel; ++i) {
        deepest += u"</e>";
    }
    EXPECT_TRUE(doc.SetDocument(deepest.c_str()));
}

// Element records come in segments of 65,536: a document with more elements
// than one segment holds is navigated across the boundary.
TEST(XmlDocumentTest, ManyElementsSpanSegments) {
    std::u16string text = u"<r>";
    // With r and last this makes 70,002 elements, 4,466 more than one segment holds. The last
    // child therefore sits in the second segment, and the search has to walk over the boundary to
    // reach it.
    const int count = 70000;
    for (int i = 0; i < count; ++i) {
        text += u"<i/>";
    }
    text += u"<last/></r>";
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetDocument(text.c_str()));
    ASSERT_TRUE(doc.FindElement(u"r"));
    EXPECT_TRUE(doc.FindChildElement(u"last"));
}

TEST(XmlDocumentTest, FindSkipsSlashNamesAndKeepsPositionsOnFailure) {
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetDocument(u"<r><a/><b/></r>"));
    ASSERT_TRUE(doc.FindElement(u"r"));
    // No element matches a name that starts with a slash. The failed search leaves the child
    // position where it was, so a is still found next.
    EXPECT_FALSE(doc.FindChildElement(u"/a"));
    ASSERT_TRUE(doc.FindChildElement(u"a"));
    // The search starts behind a and finds no second one. The position stays on a, which is why
    // the unnamed search further down moves on to b.
    EXPECT_FALSE(doc.FindChildElement(u"a"));
    EXPECT_EQ(Narrow(doc.GetChildTagName()), "a");
    EXPECT_TRUE(doc.FindChildElement());
    EXPECT_EQ(Narrow(doc.GetChildTagName()), "b");
}

}  // namespace
