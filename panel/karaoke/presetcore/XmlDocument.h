// The karaoke files' XML document: one UTF-16 text with a table of element
// records beside it. Parsing repairs what it can and lists the problems in a
// small result text; building inserts into the text in place and shifts the
// records behind the insertion. No Windows header: the panel and the native
// tools (generator, fuzz targets) share it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CXmlDocument {
public:
    // AddElement flags.
    static constexpr int kAddCData = 0x1;
    static constexpr int kAddNoLineBreak = 0x2;
    static constexpr int kAddSpaceBeforeSlash = 0x4;
    static constexpr int kAddStartTagOnly = 0x10;
    static constexpr int kAddBefore = 0x2000;
    static constexpr int kAddChild = 0x4000;

    // Record flags (the level and tag-length fields are bounded: deeper
    // nesting or longer end tags than they hold make the text not well formed).
    static constexpr uint32_t kLevelMask = 0xFFFF;
    static constexpr uint32_t kFirstChild = 0x80000;
    static constexpr uint32_t kUnended = 0x100000;
    static constexpr uint32_t kProblemsInside = 0x200000;
    static constexpr uint32_t kNotWellFormed = 0x800000;
    static constexpr uint32_t kStartTagMask = 0x3FFFFF;
    static constexpr uint32_t kEndTagMax = 0x3FF;

    CXmlDocument();
    ~CXmlDocument();
    CXmlDocument(const CXmlDocument&) = delete;
    CXmlDocument& operator=(const CXmlDocument&) = delete;

    bool SetDocument(const char16_t* text);
    const std::u16string& GetDocument() const { return m_strDoc; }
    // The problems the last parse met, as empty elements.
    const std::u16string& GetResult() const { return m_strResult; }

    bool AddElement(const std::u16string& name, const std::u16string& data = std::u16string(), int flags = 0);
    bool SetAttribute(const std::u16string& name, const std::u16string& value);
    bool SetAttribute(const std::u16string& name, int value);
    std::u16string GetAttribute(const std::u16string& name) const;
    std::u16string GetChildAttribute(const std::u16string& name) const;
    // The tag name of the current element or child; empty when there is none.
    std::u16string GetTagName() const;
    std::u16string GetChildTagName() const;

    bool EnterElement();
    bool LeaveElement();
    bool FindElement(const std::u16string& name = std::u16string());
    bool FindChildElement(const std::u16string& name = std::u16string());

    // Deepest nesting level the record holds.
    static constexpr int kMaxLevel = 0xFFFF;

    static std::u16string Escape(const std::u16string& text, bool attribute);
    static std::u16string Unescape(const std::u16string& text);

private:
    struct Record {
        uint32_t start;
        uint32_t length;
        uint32_t tagLengths;  // bits 0-21 start tag, 22-31 end tag
        uint32_t flagsLevel;
        uint32_t parent;
        uint32_t firstChild;
        uint32_t nextSibling;
        uint32_t prevSibling;  // on the first child: the last child
    };
    static constexpr uint32_t kSegmentBits = 16;
    static constexpr uint32_t kSegmentSize = 1u << kSegmentBits;

    Record& Rec(uint32_t i) { return m_segments[i >> kSegmentBits][i & (kSegmentSize - 1)]; }
    const Record& Rec(uint32_t i) const { return m_segments[i >> kSegmentBits][i & (kSegmentSize - 1)]; }
    static uint32_t StartTagLength(const Record& r) { return r.tagLengths & kStartTagMask; }
    static uint32_t EndTagLength(const Record& r) { return r.tagLengths >> 22; }
    static void SetTagLengths(Record& r, uint32_t startLen, uint32_t endLen) {
        r.tagLengths = (startLen & kStartTagMask) | (endLen << 22);
    }

    void ResetPositions();
    void ReserveRecords(uint32_t count);
    uint32_t NewRecord();
    void LinkLastChild(uint32_t parent, uint32_t child);
    void LinkAfter(uint32_t prev, uint32_t child);
    void LinkBefore(uint32_t next, uint32_t child);
    void Unlink(uint32_t child);
    uint32_t LastChild(uint32_t parent) const;

    // Parser pieces.
    size_t ScanTagEnd(size_t pos, bool* pEmpty) const;
    std::u16string NameAt(size_t pos) const;
    void AddProblem(const char16_t* entry, const std::u16string& tagName, long offset, long offset2);
    void CloseUnended(uint32_t element, size_t offset2);

    // Replaces text and moves the records behind the change.
    void ReplaceText(size_t pos, size_t oldLen, const std::u16string& text, uint32_t owner);
    bool FindAttribute(uint32_t element, const std::u16string& name, size_t* pValuePos, size_t* pValueLen,
                       size_t* pInsertPos) const;
    std::u16string AttributeOf(uint32_t element, const std::u16string& name) const;
    std::u16string TagNameOf(uint32_t element) const;
    bool FindSibling(uint32_t parent, uint32_t after, const std::u16string& name, uint32_t* pFound) const;

    std::u16string m_strDoc;
    std::u16string m_strResult;
    uint32_t m_iPos = 0;  // current element
    uint32_t m_iPosParent = 0;
    uint32_t m_iPosChild = 0;
    uint32_t m_iPosFree = 1;
    uint32_t m_iCapacity = 0;
    std::vector<std::unique_ptr<Record[]>> m_segments;
    std::vector<uint32_t> m_segmentSizes;
};
