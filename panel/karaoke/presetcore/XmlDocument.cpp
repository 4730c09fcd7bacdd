/*
 * Keeps an XML document as one string and a tree of records that hold each element's offset and
 * lengths in it, so names and attributes are read from the text itself. SetDocument builds the
 * records in one pass with a stack of open elements and collects problems in m_strResult. Record 0
 * stands for the whole document, and as a link or position 0 means none. Searches, reads and edits
 * share three positions: parent, current and child. Edits go through ReplaceText, which keeps
 * every record's offset in step; changing m_strDoc alone would leave the records pointing at the
 * wrong characters.
 */
#include "XmlDocument.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace {

bool IsSpace(char16_t c) {
    return c == u'\t' || c == u'\n' || c == u'\r' || c == u' ';
}

// Deliberately loose: everything above 0x60 passes, so lower-case letters and all non-ASCII text
// count, and so do braces and the tilde. Digits, "-" and "." do not start a name.
bool IsNameStart(char16_t c) {
    return c == u':' || c == u'_' || (c >= u'A' && c <= u'Z') || c > 0x60;
}

// The "=" is included because attribute names are cut with the same test as tag names. The "<"
// stops a name at the next tag when a ">" has been left out.
bool EndsName(char16_t c) {
    return IsSpace(c) || c == u'/' || c == u'>' || c == u'=' || c == u'?' || c == u'<';
}

// Widens unit by unit without decoding, which is enough for its use here: digits from
// std::to_string.
std::u16string Widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

struct Entity {
    const char16_t* name;
    uint32_t code;
};
const Entity kEntities[] = {
#include "XmlEntities.inc"
};

// A linear search that respects case. *pCode is left alone when the name is unknown.
bool LookUpEntity(std::u16string_view name, uint32_t* pCode) {
    for (const Entity& e : kEntities) {
        if (name == e.name) {
            *pCode = e.code;
            return true;
        }
    }
    return false;
}

// A numeric reference's digits; false for none, a stray character or a
// value past the last code point.
bool ParseCodePoint(std::u16string_view digits, int base, uint32_t* pCode) {
    if (digits.empty()) {
        return false;
    }
    uint64_t value = 0;
    for (char16_t c : digits) {
        int d;
        if (c >= u'0' && c <= u'9') {
            d = c - u'0';
        } else if (base == 16 && c >= u'a' && c <= u'f') {
            d = c - u'a' + 10;
        } else if (base == 16 && c >= u'A' && c <= u'F') {
            d = c - u'A' + 10;
        } else {
            return false;
        }
        value = value * base + d;
        // Checking after each digit keeps the value small, so a long run of digits cannot overflow
        // it.
        if (value > 0x10FFFF) {
            return false;
        }
    }
    // NUL and the surrogate halves are not characters on their own. Refusing them makes Unescape
    // leave such a reference in the text as written.
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) {
        return false;
    }
    *pCode = static_cast<uint32_t>(value);
    return true;
}

void AppendCodePoint(std::u16string& out, uint32_t code) {
    // Above 0xFFFF a code point takes a surrogate pair. 0x1F600 less 0x10000 is 0xF600; its top
    // bits give 0xD83D and its low ten bits 0xDE00.
    if (code > 0xFFFF) {
        code -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (code >> 10));
        out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
        out += static_cast<char16_t>(code);
    }
}

}  // namespace

CXmlDocument::CXmlDocument() {
    // Record 0 has to exist even before a text is loaded, since the searches start from it.
    ReserveRecords(8);
}

CXmlDocument::~CXmlDocument() = default;

void CXmlDocument::ResetPositions() {
    m_iPos = 0;
    m_iPosParent = 0;
    m_iPosChild = 0;
}

// Grows the segmented record store and never shrinks it. A Record reference into the last, partly
// filled segment dangles after a reallocation, so callers take their references after NewRecord,
// not across it.
void CXmlDocument::ReserveRecords(uint32_t count) {
    if (count <= m_iCapacity) {
        return;
    }
    // Full segments stay where they are; only the last one is reallocated.
    uint32_t segments = (count + kSegmentSize - 1) / kSegmentSize;
    m_segments.resize(segments);
    m_segmentSizes.resize(segments, 0);
    for (uint32_t s = 0; s < segments; ++s) {
        // Every segment but the last is brought to full size; the last gets only what is left of
        // count.
        uint32_t want = (s + 1 < segments) ? kSegmentSize : count - s * kSegmentSize;
        if (m_segmentSizes[s] >= want) {
            continue;
        }
        std::unique_ptr<Record[]> grown(new Record[want]());
        if (m_segments[s]) {
            std::memcpy(grown.get(), m_segments[s].get(), m_segmentSizes[s] * sizeof(Record));
        }
        m_segments[s] = std::move(grown);
        m_segmentSizes[s] = want;
    }
    m_iCapacity = count;
}

uint32_t CXmlDocument::NewRecord() {
    if (m_iPosFree >= m_iCapacity) {
        // Grows by half. The second operand matters for tiny counts: at 1, adding half adds
        // nothing, so the result must be forced to 2.
        ReserveRecords(std::max(m_iPosFree + m_iPosFree / 2, m_iPosFree + 1));
    }
    uint32_t i = m_iPosFree++;
    // Clears the slot, because after a new SetDocument or a reallocation nothing else guarantees
    // its links and flags start from defaults.
    Rec(i) = Record{};
    return i;
}

// The sibling list is half circular: the first child's prevSibling names the last child, while the
// last child's nextSibling is 0. That finds the last child without a walk, and all three Link
// methods must keep it so.
uint32_t CXmlDocument::LastChild(uint32_t parent) const {
    uint32_t first = Rec(parent).firstChild;
    return first ? Rec(first).prevSibling : 0;
}

void CXmlDocument::LinkLastChild(uint32_t parent, uint32_t child) {
    Record& c = Rec(child);
    c.parent = parent;
    c.nextSibling = 0;
    uint32_t first = Rec(parent).firstChild;
    if (first == 0) {
        Rec(parent).firstChild = child;
        // An only child is its own last sibling, so it points back at itself.
        c.prevSibling = child;
        c.flagsLevel |= kFirstChild;
        return;
    }
    uint32_t last = Rec(first).prevSibling;
    Rec(last).nextSibling = child;
    c.prevSibling = last;
    c.flagsLevel &= ~kFirstChild;
    // The first child's back link moves on to the new last child; without it the next append would
    // overwrite this child's place in the chain.
    Rec(first).prevSibling = child;
}

void CXmlDocument::LinkAfter(uint32_t prev, uint32_t child) {
    uint32_t parent = Rec(prev).parent;
    Record& c = Rec(child);
    c.parent = parent;
    c.flagsLevel &= ~kFirstChild;
    c.prevSibling = prev;
    c.nextSibling = Rec(prev).nextSibling;
    Rec(prev).nextSibling = child;
    if (c.nextSibling) {
        Rec(c.nextSibling).prevSibling = child;
    } else {
        // The new element became the last child, so the first child's back link has to name it.
        Rec(Rec(parent).firstChild).prevSibling = child;
    }
}

void CXmlDocument::LinkBefore(uint32_t next, uint32_t child) {
    uint32_t parent = Rec(next).parent;
    // Only the first place needs its own handling, since there the parent's firstChild changes.
    // Anywhere else, inserting before next is the same as inserting after its previous sibling.
    if (Rec(parent).firstChild != next) {
        LinkAfter(Rec(next).prevSibling, child);
        return;
    }
    Record& c = Rec(child);
    c.parent = parent;
    // Takes over the old first child's link to the last child. If next was the only child, that
    // link is next itself, which is now indeed the last.
    c.prevSibling = Rec(next).prevSibling;
    c.nextSibling = next;
    c.flagsLevel |= kFirstChild;
    Rec(next).prevSibling = child;
    Rec(next).flagsLevel &= ~kFirstChild;
    Rec(parent).firstChild = child;
}

// Expects pos just past "<" or "</". The result is empty when a delimiter stands there at once.
std::u16string CXmlDocument::NameAt(size_t pos) const {
    size_t end = pos;
    while (end < m_strDoc.size() && !EndsName(m_strDoc[end])) {
        ++end;
    }
    return m_strDoc.substr(pos, end - pos);
}

// From a start tag's "<" to its ">" (npos when the text ends first): quoted
// values may hold ">", an unquoted value runs to white space or ">".
size_t CXmlDocument::ScanTagEnd(size_t pos, bool* pEmpty) const {
    const size_t n = m_strDoc.size();
    size_t p = pos + 1;
    while (p < n && !EndsName(m_strDoc[p])) {
        ++p;
    }
    *pEmpty = false;
    while (p < n) {
        char16_t c = m_strDoc[p];
        if (c == u'>') {
            return p;
        }
        if (c == u'/' && p + 1 < n && m_strDoc[p + 1] == u'>') {
            *pEmpty = true;
            return p + 1;
        }
        // Quotes matter only after "=". In <a b="x>y"> the first ">" is skipped as part of the
        // value and the second ends the tag.
        if (c != u'=') {
            ++p;
            continue;
        }
        ++p;
        while (p < n && IsSpace(m_strDoc[p])) {
            ++p;
        }
        if (p >= n) {
            return std::u16string::npos;
        }
        if (m_strDoc[p] == u'"' || m_strDoc[p] == u'\'') {
            size_t close = m_strDoc.find(m_strDoc[p], p + 1);
            if (close == std::u16string::npos) {
                return close;
            }
            p = close + 1;
        } else {
            // An unquoted value keeps a "/" written straight after it.
            while (p < n && !IsSpace(m_strDoc[p]) && m_strDoc[p] != u'>') {
                ++p;
            }
        }
    }
    return std::u16string::npos;
}

void CXmlDocument::AddProblem(const char16_t* entry, const std::u16string& tagName, long offset, long offset2) {
    // Limits the report on badly broken input. The test comes before an entry is added, so the
    // text may run past the limit by one entry but an entry is never cut in half.
    if (m_strResult.size() > 999) {
        return;
    }
    std::u16string e = u"<";
    e += entry;
    if (!tagName.empty()) {
        e += std::u16string(std::u16string_view(entry) == u"unterminated_tag_syntax" ? u" type=\"" : u" tagname=\"");
        e += Escape(tagName, true) + u"\"";
    }
    // Negative offsets mean there is no place to report, and the attribute is left out.
    if (offset >= 0) {
        e += u" offset=\"" + Widen(std::to_string(offset)) + u"\"";
    }
    if (offset2 >= 0) {
        e += u" offset2=\"" + Widen(std::to_string(offset2)) + u"\"";
    }
    e += u"/>";
    m_strResult += e;
}

// An element left open: it keeps only its start tag, its children follow it
// as siblings.
void CXmlDocument::CloseUnended(uint32_t element, size_t offset2) {
    // Called after the element has been popped, when it is still its parent's last child. In
    // <a><b><c/></a>, b shrinks to <b> and c moves up to be the sibling after b.
    Record& r = Rec(element);
    r.length = StartTagLength(r);
    r.flagsLevel |= kUnended;
    uint32_t parent = r.parent;
    uint32_t child = r.firstChild;
    r.firstChild = 0;
    uint32_t prev = element;
    while (child) {
        // LinkAfter overwrites nextSibling, so the old chain is read before the child is moved.
        uint32_t next = Rec(child).nextSibling;
        LinkAfter(prev, child);
        prev = child;
        child = next;
    }
    // The children that had the problems now belong to the parent, so the mark goes up with them.
    if (r.flagsLevel & kProblemsInside) {
        Rec(parent).flagsLevel |= kProblemsInside;
    }
    Rec(0).flagsLevel |= kNotWellFormed;
    AddProblem(u"unended_start_tag", TagNameOf(element), static_cast<long>(r.start), static_cast<long>(offset2));
}

// Replaces the text and all records; a null pointer counts as empty text. Returns true only for a
// text without syntax problems and with exactly one root element. After a failure the tree built
// so far stays usable and m_strResult tells what was found.
bool CXmlDocument::SetDocument(const char16_t* text) {
    ResetPositions();
    m_strResult.clear();
    m_segments.clear();
    m_segmentSizes.clear();
    m_iCapacity = 0;
    m_strDoc = text ? text : u"";
    const size_t n = m_strDoc.size();
    // Guesses one record per 64 characters plus eight, so 6400 characters reserve 108. NewRecord
    // grows the store when tags are denser.
    ReserveRecords(static_cast<uint32_t>(std::min<size_t>(n / 64 + 8, 0x7FFFFFFF)));
    // Slot 0 is taken by the document, so the first element gets record 1.
    m_iPosFree = 1;
    Rec(0) = Record{};

    // The open elements and how many are open under each name, so an end tag
    // with no open element of its name is known without a walk of the stack.
    std::vector<uint32_t> open;
    open.reserve(7);
    std::unordered_map<std::u16string, uint32_t> openNames;
    auto parentOf = [&]() { return open.empty() ? 0u : open.back(); };
    // Marks the document and the enclosing element, then returns where to resume: past the next
    // ">" or at the next "<", whichever comes first. A bad tag therefore costs little of the text
    // after it.
    auto malformed = [&](const char16_t* entry, size_t pos) {
        Rec(0).flagsLevel |= kNotWellFormed;
        Rec(parentOf()).flagsLevel |= kProblemsInside;
        AddProblem(entry, std::u16string(), static_cast<long>(pos), -1);
        size_t next = m_strDoc.find_first_of(u"<>", pos + 1);
        if (next == std::u16string::npos) {
            return n;
        }
        return m_strDoc[next] == u'>' ? next + 1 : next;
    };
    // A construct that never ends swallows the rest of the text, so this returns n and the main
    // loop stops.
    auto unterminated = [&](const char16_t* type, size_t pos) {
        Rec(0).flagsLevel |= kNotWellFormed;
        AddProblem(u"unterminated_tag_syntax", type, static_cast<long>(pos), -1);
        return n;
    };
    // Needs a non-empty stack. The name is erased when its count reaches zero, because the end tag
    // code takes mere presence in openNames as proof of an open element.
    auto pop = [&]() {
        uint32_t e = open.back();
        open.pop_back();
        auto it = openNames.find(TagNameOf(e));
        if (--it->second == 0) {
            openNames.erase(it);
        }
        return e;
    };
    auto skipTo = [&](size_t from, const char16_t* end, const char16_t* type, size_t pos) {
        size_t at = m_strDoc.find(end, from);
        if (at == std::u16string::npos) {
            return unterminated(type, pos);
        }
        return at + std::char_traits<char16_t>::length(end);
    };

    size_t pos = 0;
    while (pos < n) {
        // Character data gets no record; it is simply passed over up to the next tag.
        if (m_strDoc[pos] != u'<') {
            pos = m_strDoc.find(u'<', pos);
            if (pos == std::u16string::npos) {
                pos = n;
            }
            continue;
        }
        if (pos + 1 >= n) {
            pos = unterminated(u"tag", pos);
            continue;
        }
        char16_t c = m_strDoc[pos + 1];
        if (c == u'/') {
            size_t end = m_strDoc.find(u'>', pos + 2);
            if (end == std::u16string::npos) {
                pos = unterminated(u"end_tag", pos);
                continue;
            }
            // The length has to fit the record's end tag field.
            if (end + 1 - pos > kEndTagMax) {
                pos = malformed(u"end_tag_too_long", pos);
                continue;
            }
            std::u16string name = NameAt(pos + 2);
            // A lone end tag closes nothing: in <a></b></a>, the </b> is reported and skipped and
            // a still finds its own end.
            if (openNames.find(name) == openNames.end()) {
                AddProblem(u"lone_end_tag", name, static_cast<long>(pos), -1);
                Rec(0).flagsLevel |= kNotWellFormed;
                Rec(parentOf()).flagsLevel |= kProblemsInside;
                pos = end + 1;
                continue;
            }
            // Closes the elements opened inside the one that is ending. The openNames check above
            // guarantees that the name is on the stack, so open never runs empty here.
            while (TagNameOf(open.back()) != name) {
                CloseUnended(pop(), pos + 1);
            }
            uint32_t e = pop();
            Record& r = Rec(e);
            // The length runs from the start tag's "<" to the end tag's ">". For <a>x</a> it is 8,
            // with tag lengths 3 and 4.
            r.length = static_cast<uint32_t>(end + 1 - r.start);
            SetTagLengths(r, StartTagLength(r), static_cast<uint32_t>(end + 1 - pos));
            pos = end + 1;
        } else if (c == u'?') {
            pos = skipTo(pos + 2, u"?>", u"processing_instruction", pos);
        } else if (c == u'!') {
            std::u16string_view rest(m_strDoc.data() + pos, n - pos);
            if (rest.substr(0, 4) == u"<!--") {
                // The search starts after the opening marker, so the dashes of "<!--" cannot also
                // serve as the end.
                pos = skipTo(pos + 4, u"-->", u"comment", pos);
            } else if (rest.substr(0, 3) == u"<!-") {
                pos = malformed(u"comment_tag_syntax", pos);
            } else if (rest.substr(0, 4) == u"<![C") {
                pos = skipTo(pos + 4, u"]]>", u"cdata_section", pos);
            } else if (rest.substr(0, 3) == u"<![") {
                pos = malformed(u"cdata_section_syntax", pos);
            } else if (rest.substr(0, 3) == u"<!D") {
                // Looks for the ">" that closes the document type. A ">" inside quotes, inside the
                // bracketed subset or in a declaration there does not count.
                size_t p = pos + 3;
                bool inSubset = false;
                bool bad = false;
                while (p < n) {
                    char16_t d = m_strDoc[p];
                    if (d == u'"' || d == u'\'') {
                        size_t close = m_strDoc.find(d, p + 1);
                        p = close == std::u16string::npos ? n : close + 1;
                    } else if (inSubset && d == u'<' && p + 1 < n && m_strDoc[p + 1] == u'!') {
                        char16_t k = p + 2 < n ? m_strDoc[p + 2] : 0;
                        if (k == u'-') {
                            size_t close = m_strDoc.find(u"-->", p + 2);
                            p = close == std::u16string::npos ? n : close + 3;
                        } else if (k == u'A' || k == u'E' || k == u'N') {
                            p += 2;
                            while (p < n && m_strDoc[p] != u'>') {
                                if (m_strDoc[p] == u'"' || m_strDoc[p] == u'\'') {
                                    size_t close = m_strDoc.find(m_strDoc[p], p + 1);
                                    p = close == std::u16string::npos ? n : close;
                                }
                                ++p;
                            }
                            ++p;
                        } else {
                            // malformed has already chosen where to resume, so bad keeps the code
                            // after the loop from overwriting pos.
                            pos = malformed(u"doctype_tag_syntax", p);
                            bad = true;
                            break;
                        }
                    } else if (d == u'[') {
                        inSubset = true;
                        ++p;
                    } else if (d == u']') {
                        inSubset = false;
                        ++p;
                    } else if (d == u'>' && !inSubset) {
                        break;
                    } else {
                        ++p;
                    }
                }
                if (!bad) {
                    // The quote and comment steps set p to n, or a little past it, when their end
                    // is missing, hence ">=".
                    pos = p >= n ? unterminated(u"document_type", pos) : p + 1;
                }
            } else {
                pos = malformed(u"exclamation_tag_syntax", pos);
            }
        } else if (IsNameStart(c)) {
            bool empty = false;
            size_t end = ScanTagEnd(pos, &empty);
            if (end == std::u16string::npos) {
                pos = unterminated(u"start_tag", pos);
                continue;
            }
            // The level and the tag length share their words with other data in the record, so
            // values that would not fit are turned away before a record is made.
            if (open.size() > static_cast<size_t>(kMaxLevel) || end + 1 - pos > kStartTagMask) {
                pos = malformed(u"element_too_deep_or_long", pos);
                continue;
            }
            uint32_t e = NewRecord();
            Record& r = Rec(e);
            r.start = static_cast<uint32_t>(pos);
            SetTagLengths(r, static_cast<uint32_t>(end + 1 - pos), 0);
            // The level equals the number of open elements, 0 for a root. This assignment must
            // precede LinkLastChild, which adds the first-child flag to the same word.
            r.flagsLevel = static_cast<uint32_t>(open.size());
            LinkLastChild(parentOf(), e);
            if (empty) {
                // An empty element is complete at once and never goes on the stack. Others get
                // their length from their end tag or from CloseUnended.
                Rec(e).length = static_cast<uint32_t>(end + 1 - pos);
            } else {
                open.push_back(e);
                ++openNames[NameAt(pos + 1)];
            }
            pos = end + 1;
        } else {
            pos = malformed(u"first_tag_syntax", pos);
        }
    }
    // Innermost first, so each element hands its children to a parent that is itself handled next.
    // With <a><b/>, b ends up as a second root.
    while (!open.empty()) {
        CloseUnended(pop(), n);
    }
    Record& doc = Rec(0);
    doc.length = static_cast<uint32_t>(n);
    if (doc.firstChild == 0) {
        AddProblem(u"no_root_element", std::u16string(), -1, -1);
    } else if (Rec(doc.firstChild).nextSibling) {
        AddProblem(u"root_has_sibling", std::u16string(), -1, -1);
    }
    ResetPositions();
    // A missing root or a second one does not set kNotWellFormed, so both are tested separately.
    return !(doc.flagsLevel & kNotWellFormed) && doc.firstChild != 0 && Rec(doc.firstChild).nextSibling == 0;
}

// The one place that edits the text after loading. It moves every record that starts at or after
// the replaced range and resizes owner and its ancestors up to record 0, so owner must be the
// innermost element holding the whole range. Tag lengths are the caller's job. Each edit walks all
// records.
void CXmlDocument::ReplaceText(size_t pos, size_t oldLen, const std::u16string& text, uint32_t owner) {
    m_strDoc.replace(pos, oldLen, text);
    int64_t delta = static_cast<int64_t>(text.size()) - static_cast<int64_t>(oldLen);
    for (uint32_t i = 1; i < m_iPosFree; ++i) {
        if (Rec(i).start >= pos + oldLen) {
            Rec(i).start = static_cast<uint32_t>(Rec(i).start + delta);
        }
    }
    for (uint32_t a = owner;; a = Rec(a).parent) {
        Rec(a).length = static_cast<uint32_t>(Rec(a).length + delta);
        if (a == 0) {
            break;
        }
    }
}

// Quotes are escaped only for attributes, where they could end the value; in element text they
// stay readable.
std::u16string CXmlDocument::Escape(const std::u16string& text, bool attribute) {
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        switch (c) {
        case u'&':
            out += u"&amp;";
            break;
        case u'<':
            out += u"&lt;";
            break;
        case u'>':
            out += u"&gt;";
            break;
        case u'"':
            out += attribute ? u"&quot;" : u"\"";
            break;
        case u'\'':
            out += attribute ? u"&apos;" : u"'";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Decodes each reference once and does not scan the result again, so "&amp;lt;" becomes "&lt;" and
// not "<".
std::u16string CXmlDocument::Unescape(const std::u16string& text) {
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != u'&') {
            out += text[i++];
            continue;
        }
        // At most nine ASCII characters, then the semicolon.
        size_t semi = std::u16string::npos;
        for (size_t k = i + 1; k < text.size() && k <= i + 10; ++k) {
            if (text[k] == u';') {
                semi = k;
                break;
            }
            if (text[k] > 0x7F) {
                break;
            }
        }
        uint32_t code = 0;
        bool ok = false;
        if (semi != std::u16string::npos) {
            std::u16string_view ref(text.data() + i + 1, semi - i - 1);
            if (!ref.empty() && ref[0] == u'#') {
                if (ref.size() > 1 && (ref[1] == u'x' || ref[1] == u'X')) {
                    ok = ParseCodePoint(ref.substr(2), 16, &code);
                } else {
                    ok = ParseCodePoint(ref.substr(1), 10, &code);
                }
            } else {
                ok = LookUpEntity(ref, &code);
            }
        }
        if (!ok) {
            // Not a known reference: the "&" is kept as plain text and scanning goes on with the
            // next character, so stray ampersands survive.
            out += text[i++];
            continue;
        }
        AppendCodePoint(out, code);
        i = semi + 1;
    }
    return out;
}

std::u16string CXmlDocument::TagNameOf(uint32_t element) const {
    if (element == 0) {
        return std::u16string();
    }
    return NameAt(Rec(element).start + 1);
}

std::u16string CXmlDocument::GetTagName() const {
    return TagNameOf(m_iPos);
}

std::u16string CXmlDocument::GetChildTagName() const {
    return TagNameOf(m_iPosChild);
}

// Scans a start tag's attributes as the parser reads them. On a match the
// value (quotes included) is located; otherwise *pInsertPos is where a new
// attribute goes: after the last token, before "/>", ">" or "?>".
bool CXmlDocument::FindAttribute(uint32_t element, const std::u16string& name, size_t* pValuePos, size_t* pValueLen,
                                 size_t* pInsertPos) const {
    // The first attribute of that name wins. The name compare respects case.
    const Record& r = Rec(element);
    const size_t tagEnd = r.start + StartTagLength(r);
    size_t p = r.start + 1;
    while (p < tagEnd && !EndsName(m_strDoc[p])) {
        ++p;
    }
    *pInsertPos = p;
    while (p < tagEnd) {
        while (p < tagEnd && IsSpace(m_strDoc[p])) {
            ++p;
        }
        if (p >= tagEnd || m_strDoc[p] == u'/' || m_strDoc[p] == u'>' || m_strDoc[p] == u'?') {
            return false;
        }
        size_t nameStart = p;
        while (p < tagEnd && !IsSpace(m_strDoc[p]) && m_strDoc[p] != u'/' && m_strDoc[p] != u'=' &&
               m_strDoc[p] != u'>' && m_strDoc[p] != u'?') {
            ++p;
        }
        if (p == nameStart) {
            ++p;  // a lone "=" or quote
            continue;
        }
        std::u16string_view attr(m_strDoc.data() + nameStart, p - nameStart);
        *pInsertPos = p;
        size_t q = p;
        while (q < tagEnd && IsSpace(m_strDoc[q])) {
            ++q;
        }
        // A name without "=" has no value to return, so it never matches; it only moves the insert
        // position on.
        if (q >= tagEnd || m_strDoc[q] != u'=') {
            continue;
        }
        ++q;
        while (q < tagEnd && IsSpace(m_strDoc[q])) {
            ++q;
        }
        size_t valueStart = q;
        if (q < tagEnd && (m_strDoc[q] == u'"' || m_strDoc[q] == u'\'')) {
            size_t close = m_strDoc.find(m_strDoc[q], q + 1);
            // An unclosed quote takes the rest of the tag, and a quote found beyond the tag is not
            // accepted.
            q = (close == std::u16string::npos || close >= tagEnd) ? tagEnd : close + 1;
        } else {
            while (q < tagEnd && !IsSpace(m_strDoc[q]) && m_strDoc[q] != u'>') {
                ++q;
            }
        }
        p = q;
        *pInsertPos = p;
        if (attr == name) {
            *pValuePos = valueStart;
            *pValueLen = q - valueStart;
            return true;
        }
    }
    return false;
}

// A missing attribute and an empty one both give an empty string.
std::u16string CXmlDocument::AttributeOf(uint32_t element, const std::u16string& name) const {
    if (element == 0) {
        return std::u16string();
    }
    size_t valuePos = 0, valueLen = 0, insertPos = 0;
    if (!FindAttribute(element, name, &valuePos, &valueLen, &insertPos)) {
        return std::u16string();
    }
    std::u16string value = m_strDoc.substr(valuePos, valueLen);
    if (!value.empty() && (value[0] == u'"' || value[0] == u'\'')) {
        // Quotes come off before unescaping, so a decoded &quot; at the end is not taken for the
        // closing one. An unclosed value loses only its opening quote.
        value = value.substr(1, value.size() >= 2 && value.back() == value[0] ? value.size() - 2 : value.size() - 1);
    }
    return Unescape(value);
}

std::u16string CXmlDocument::GetAttribute(const std::u16string& name) const {
    return AttributeOf(m_iPos, name);
}

std::u16string CXmlDocument::GetChildAttribute(const std::u16string& name) const {
    return AttributeOf(m_iPosChild, name);
}

bool CXmlDocument::SetAttribute(const std::u16string& name, const std::u16string& value) {
    if (m_iPos == 0) {
        return false;
    }
    std::u16string quoted = u"\"" + Escape(value, true) + u"\"";
    size_t valuePos = 0, valueLen = 0, insertPos = 0;
    size_t pos, oldLen;
    std::u16string text;
    // A found value is replaced together with its quotes, so an unquoted or single-quoted one ends
    // up in double quotes.
    if (FindAttribute(m_iPos, name, &valuePos, &valueLen, &insertPos)) {
        pos = valuePos;
        oldLen = valueLen;
        text = quoted;
    } else {
        pos = insertPos;
        oldLen = 0;
        text = u" " + name + u"=" + quoted;
    }
    Record& r = Rec(m_iPos);
    // The start tag grows by the difference: setting b to 10 in <a b="1"/> swaps 3 characters for
    // 4 and the tag goes from 10 to 11. ReplaceText then adjusts the element lengths and the
    // records behind it.
    SetTagLengths(r, static_cast<uint32_t>(StartTagLength(r) + text.size() - oldLen), EndTagLength(r));
    ReplaceText(pos, oldLen, text, m_iPos);
    return true;
}

bool CXmlDocument::SetAttribute(const std::u16string& name, int value) {
    return SetAttribute(name, Widen(std::to_string(value)));
}

// Adds an element next to the current one, or with kAddChild inside it next to the current child,
// and selects it. All refusals come before the text is touched, so false means nothing changed.
bool CXmlDocument::AddElement(const std::u16string& name, const std::u16string& data, int flags) {
    if ((flags & kAddStartTagOnly) && !data.empty()) {
        return false;
    }
    uint32_t parent = m_iPosParent;
    // ref is the sibling to insert beside; 0 means none is selected and the element becomes the
    // parent's last child.
    uint32_t ref = m_iPos;
    if (flags & kAddChild) {
        if (m_iPos == 0) {
            return false;
        }
        parent = m_iPos;
        ref = m_iPosChild;
    }
    const bool lineBreaks = !(flags & kAddNoLineBreak);

    std::u16string element = u"<" + name;
    uint32_t startLen, endLen = 0;
    if (flags & kAddStartTagOnly) {
        element += u">";
        startLen = static_cast<uint32_t>(element.size());
    } else if (data.empty()) {
        element += (flags & kAddSpaceBeforeSlash) ? u" />" : u"/>";
        startLen = static_cast<uint32_t>(element.size());
    } else {
        element += u">";
        startLen = static_cast<uint32_t>(element.size());
        if (flags & kAddCData) {
            std::u16string body = data;
            // A CDATA section cannot contain its own end mark, so "a]]>b" is split into one
            // section holding "a]]" and another holding ">b". The inserted text is 15 characters
            // long, and resuming at its last one keeps the loop from finding the mark it has just
            // written.
            for (size_t at = body.find(u"]]>"); at != std::u16string::npos; at = body.find(u"]]>", at + 14)) {
                body.replace(at, 3, u"]]]]><![CDATA[>");
            }
            element += u"<![CDATA[" + body + u"]]>";
        } else {
            element += Escape(data, false);
        }
        element += u"</" + name + u">";
        endLen = static_cast<uint32_t>(name.size() + 3);
    }
    // Measured before the line break is added, so the break lies between elements and not in the
    // record.
    const uint32_t elementLen = static_cast<uint32_t>(element.size());
    if (lineBreaks) {
        element += u"\r\n";
    }

    // offset is the distance from pos to the new "<" when text starts with something else.
    size_t pos = 0, oldLen = 0, offset = 0;
    std::u16string text = element;
    if (ref != 0 && (flags & kAddBefore)) {
        pos = Rec(ref).start;
    } else if (ref != 0) {
        pos = Rec(ref).start + Rec(ref).length;
        size_t p = pos;
        while (p < m_strDoc.size() && IsSpace(m_strDoc[p])) {
            ++p;
        }
        // Moves past the white space after the sibling, so the new element starts on the following
        // line. If character data comes next, it goes directly behind the sibling instead.
        if (p == m_strDoc.size() || m_strDoc[p] == u'<') {
            pos = p;
        }
    } else if (parent == 0) {
        pos = m_strDoc.size();
    } else {
        Record& pr = Rec(parent);
        if (EndTagLength(pr) != 0) {
            pos = pr.start + pr.length - EndTagLength(pr);
            // The parent has nothing between its tags, so a break is put first to bring the new
            // element onto its own line.
            if (pr.firstChild == 0 && pos == pr.start + StartTagLength(pr) && lineBreaks) {
                text = u"\r\n" + element;
                offset = 2;
            }
        } else if (StartTagLength(pr) >= 3 && m_strDoc[pr.start + StartTagLength(pr) - 2] == u'/') {
            // <parent/> becomes <parent>, the new element, </parent>.
            std::u16string parentName = TagNameOf(parent);
            // Only the "/" is replaced, and the old ">" closes the new end tag. <p/> with a child
            // c becomes <p>, c and </p>; the start tag shrinks from 4 to 3 and the child begins 3
            // characters after pos, behind the ">" and the line break.
            pos = pr.start + StartTagLength(pr) - 2;
            oldLen = 1;
            text = std::u16string(lineBreaks ? u">\r\n" : u">") + element + u"</" + parentName;
            offset = lineBreaks ? 3 : 1;
            SetTagLengths(pr, StartTagLength(pr) - 1, static_cast<uint32_t>(parentName.size() + 3));
        } else {
            // A parent that has neither an end tag nor a slash is an unended start tag, which has
            // no inside to insert into.
            return false;
        }
    }
    // Done before the new record gets its start, which would otherwise be shifted along with the
    // elements behind it.
    ReplaceText(pos, oldLen, text, parent);

    uint32_t e = NewRecord();
    Record& r = Rec(e);
    r.start = static_cast<uint32_t>(pos + offset);
    r.length = elementLen;
    SetTagLengths(r, startLen, endLen);
    uint32_t level = parent == 0 ? 0 : (Rec(parent).flagsLevel & kLevelMask) + 1;
    // The level is capped so that it cannot spill into the flag bits. As in SetDocument, the word
    // is set before linking adds its flag.
    r.flagsLevel = std::min<uint32_t>(level, kLevelMask) | ((flags & kAddStartTagOnly) ? kUnended : 0);
    if (ref == 0) {
        LinkLastChild(parent, e);
    } else if (flags & kAddBefore) {
        LinkBefore(ref, e);
    } else {
        LinkAfter(ref, e);
    }
    if (flags & kAddChild) {
        m_iPosChild = e;
    } else {
        m_iPos = e;
        m_iPosChild = 0;
    }
    return true;
}

// Goes one level down. The selected child becomes current; without one the position is 0, and the
// next FindElement starts at the first child.
bool CXmlDocument::EnterElement() {
    if (m_iPos == 0) {
        return false;
    }
    m_iPosParent = m_iPos;
    m_iPos = m_iPosChild;
    m_iPosChild = 0;
    return true;
}

bool CXmlDocument::LeaveElement() {
    if (m_iPosParent == 0) {
        return false;
    }
    // The element being left becomes the selected child, so a following FindChildElement carries
    // on after it.
    m_iPosChild = m_iPos;
    m_iPos = m_iPosParent;
    // The higher parent comes from the record, so leaving works from any depth without a stack.
    m_iPosParent = Rec(m_iPos).parent;
    return true;
}

// Searches forward from the sibling after the given one, or from the first child when after is 0.
// An empty name matches any element; a name starting with "/" is refused.
bool CXmlDocument::FindSibling(uint32_t parent, uint32_t after, const std::u16string& name, uint32_t* pFound) const {
    if (!name.empty() && name[0] == u'/') {
        return false;
    }
    uint32_t e = after ? Rec(after).nextSibling : Rec(parent).firstChild;
    for (; e; e = Rec(e).nextSibling) {
        if (name.empty() || TagNameOf(e) == name) {
            *pFound = e;
            return true;
        }
    }
    return false;
}

// Repeated calls step through equal names one by one. On failure the position stays, so an earlier
// sibling is found again only after ResetPositions or by leaving and entering anew.
bool CXmlDocument::FindElement(const std::u16string& name) {
    uint32_t found = 0;
    if (!FindSibling(m_iPosParent, m_iPos, name, &found)) {
        return false;
    }
    m_iPos = found;
    m_iPosChild = 0;
    return true;
}

bool CXmlDocument::FindChildElement(const std::u16string& name) {
    // With nothing selected, the first element at this level is made current, so a search straight
    // after SetDocument looks inside the root. That selection remains even if no child is found.
    if (m_iPos == 0 && !FindElement()) {
        return false;
    }
    uint32_t found = 0;
    if (!FindSibling(m_iPos, m_iPosChild, name, &found)) {
        return false;
    }
    m_iPosChild = found;
    return true;
}
