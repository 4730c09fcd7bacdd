/*
 * Converts presets and effect profiles between their structs and the XML text of the files, and
 * scrambles and unscrambles the file bytes. A table of fields per values struct drives reading,
 * writing and comparing alike, so a value added to a table takes part in all three. Builders walk
 * the tables into a CXmlDocument; parsers look names up in them, work on a local copy or list and
 * hand it over only when the whole text was good. WithList turns an effect type number into its
 * typed list. Failures return false and leave a reason in pError, if one was given.
 */
#include "TiveoPresetFormat.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "XmlDocument.h"

// Indexed by effect type and compared letter for letter when a file is read, so both the order and
// the spelling are part of the file format.
const char16_t* const kTiveoEffectNames[TIVEO_EFFECT_TYPES] = {u"HP_Filter",    u"LP_Filter", u"Compressor",
                                                               u"DynamicBoost", u"EQ",        u"Reverb"};
// The names carry their own leading separator, because callers append them straight to a folder.
const char16_t* const kTiveoManualFileNames[TIVEO_EFFECT_TYPES] = {u"\\HP_Filter.manual",  u"\\LP_Filter.manual",
                                                                   u"\\Compressor.manual", u"\\DynamicBoost.manual",
                                                                   u"\\EQ.manual",         u"\\Reverb.manual"};
// Dynamic boost has no factory profile file; callers that walk this table must skip its nullptr.
const char16_t* const kTiveoProfileFileNames[TIVEO_EFFECT_TYPES] = {u"\\HP_Filter.profile",  u"\\LP_Filter.profile",
                                                                    u"\\Compressor.profile", nullptr,
                                                                    u"\\EQ.profile",         u"\\Reverb.profile"};

namespace {

const char16_t kSpecialEffectsName[] = u"Special_Effects";

// One value of a group as the files name and write it: an int ("%d") or a
// float with a fixed number of decimals. Tolerant floats compare within
// 0.0001, the others exactly.
struct Field {
    const char16_t* name;
    bool isFloat;
    // Used for floats only; it also sets the precision that survives a save.
    int decimals;
    bool tolerant;
    // Byte position inside the values struct. FloatAt and IntAt read through it without any check,
    // so isFloat must agree with the member's real type.
    size_t offset;
};

// The type given must be the struct that FieldsOf pairs with the table; an offset taken from
// another struct would address the wrong bytes.
#define INT_FIELD(type, name, member) \
    { name, false, 0, false, offsetof(type, member) }
#define FLOAT_FIELD(type, name, member, decimals, tolerant) \
    { name, true, decimals, tolerant, offsetof(type, member) }

const Field kFilterFields[] = {INT_FIELD(TiveoFilterValues, u"Centre_Frequency", nCentreFrequency)};
// The strings are the files' spelling, Threshhold and Releast_Time included. With a changed
// string, existing files would still load, but the value would be passed over as an unknown name.
const Field kCompressorFields[] = {
    INT_FIELD(TiveoCompressorValues, u"Threshhold", nThreshold),
    INT_FIELD(TiveoCompressorValues, u"Ratio", nRatio),
    INT_FIELD(TiveoCompressorValues, u"Attack_Time", nAttack),
    INT_FIELD(TiveoCompressorValues, u"Releast_Time", nRelease),
    INT_FIELD(TiveoCompressorValues, u"Soft_Knee", nSoftKnee),
};
// Ratio is a float here, while the compressor's is an int, and it is the one float that is
// compared exactly.
const Field kDynamicBoostFields[] = {
    INT_FIELD(TiveoDynamicBoostValues, u"Threshhold", nThreshold),
    FLOAT_FIELD(TiveoDynamicBoostValues, u"Ratio", fRatio, 1, false),
    INT_FIELD(TiveoDynamicBoostValues, u"Attack_Time", nAttack),
    INT_FIELD(TiveoDynamicBoostValues, u"Releast_Time", nRelease),
    INT_FIELD(TiveoDynamicBoostValues, u"Soft_Knee", nSoftKnee),
};
// The two digits give the array index as 2 * (first - 1) + (second - 1): Band32 is 2 * 2 + 1 = 5.
const Field kEQFields[] = {
    FLOAT_FIELD(TiveoEQValues, u"Band11", fGain[0], 1, true), FLOAT_FIELD(TiveoEQValues, u"Band12", fGain[1], 1, true),
    FLOAT_FIELD(TiveoEQValues, u"Band21", fGain[2], 1, true), FLOAT_FIELD(TiveoEQValues, u"Band22", fGain[3], 1, true),
    FLOAT_FIELD(TiveoEQValues, u"Band31", fGain[4], 1, true), FLOAT_FIELD(TiveoEQValues, u"Band32", fGain[5], 1, true),
    FLOAT_FIELD(TiveoEQValues, u"Band41", fGain[6], 1, true), FLOAT_FIELD(TiveoEQValues, u"Band42", fGain[7], 1, true),
    FLOAT_FIELD(TiveoEQValues, u"Band51", fGain[8], 1, true), FLOAT_FIELD(TiveoEQValues, u"Band52", fGain[9], 1, true),
};
// A value is rounded to its decimals when written: a Reverb_Delay of 0.0114 is saved as 0.011 and
// comes back as that.
const Field kReverbFields[] = {
    INT_FIELD(TiveoReverbValues, u"Reverb", nReverb),
    FLOAT_FIELD(TiveoReverbValues, u"Reverb_Delay", fReverbDelay, 3, true),
    INT_FIELD(TiveoReverbValues, u"Reflections", nReflections),
    FLOAT_FIELD(TiveoReverbValues, u"Reflections_Delay", fReflectionsDelay, 3, true),
    FLOAT_FIELD(TiveoReverbValues, u"Decay_Time", fDecayTime, 3, true),
    FLOAT_FIELD(TiveoReverbValues, u"Decay_Ratio", fDecayRatio, 2, true),
    INT_FIELD(TiveoReverbValues, u"HF_Reference", nHFReference),
    INT_FIELD(TiveoReverbValues, u"Diffusion", nDiffusion),
    INT_FIELD(TiveoReverbValues, u"Density", nDensity),
    INT_FIELD(TiveoReverbValues, u"Room", nRoom),
    INT_FIELD(TiveoReverbValues, u"Room_HF", nRoomHF),
    FLOAT_FIELD(TiveoReverbValues, u"Room_Rolloff_Factor", fRoomRolloffFactor, 1, true),
};
// The order matters, because kSpeciElements cuts this table into consecutive runs. The names must
// also stay distinct across all four elements, since reading looks a value up by its property name
// alone.
const Field kSpecialFields[] = {
    INT_FIELD(TiveoSpecialValues, u"Speed", nTremoloSpeed),
    INT_FIELD(TiveoSpecialValues, u"Tremble", nTremoloTremble),
    INT_FIELD(TiveoSpecialValues, u"Gain", nAsymmetricClipGain),
    INT_FIELD(TiveoSpecialValues, u"DC_Offset", nAsymmetricClipDCOffset),
    INT_FIELD(TiveoSpecialValues, u"Threshhold", nExpanderThreshold),
    INT_FIELD(TiveoSpecialValues, u"Ratio", nExpanderRatio),
    INT_FIELD(TiveoSpecialValues, u"Attack_Time", nExpanderAttack),
    INT_FIELD(TiveoSpecialValues, u"Releast_Time", nExpanderRelease),
    INT_FIELD(TiveoSpecialValues, u"Soft_Knee", nExpanderSoftKnee),
    INT_FIELD(TiveoSpecialValues, u"Centre_Frequency", nLPCentreFrequency),
    INT_FIELD(TiveoSpecialValues, u"Q", nLPQ),
};
// The special effects' Speci elements: their names and how many of the
// eleven values (in order) each holds.
const struct {
    const char16_t* name;
    // The counts must add up to the length of kSpecialFields, here 2 + 2 + 5 + 2 = 11; a smaller
    // sum would leave the last values unwritten.
    size_t count;
} kSpeciElements[] = {{u"Tremolo", 2}, {u"Asymmetric_Clip", 2}, {u"Expander", 5}, {u"LP_Filter", 2}};

#undef INT_FIELD
#undef FLOAT_FIELD

// A view of one of the static tables above, with its length; it owns nothing.
struct FieldList {
    const Field* fields;
    size_t count;
};
template <size_t N>
FieldList List(const Field (&fields)[N]) {
    return {fields, N};
}
// The overloads pick the table from the argument's type; its value is not used. The templates
// below need one for each values struct.
FieldList FieldsOf(const TiveoFilterValues&) {
    return List(kFilterFields);
}
FieldList FieldsOf(const TiveoCompressorValues&) {
    return List(kCompressorFields);
}
FieldList FieldsOf(const TiveoDynamicBoostValues&) {
    return List(kDynamicBoostFields);
}
FieldList FieldsOf(const TiveoEQValues&) {
    return List(kEQFields);
}
FieldList FieldsOf(const TiveoReverbValues&) {
    return List(kReverbFields);
}
FieldList FieldsOf(const TiveoSpecialValues&) {
    return List(kSpecialFields);
}

// The field must come from V's own table and be a float one; callers test isFloat before choosing
// between this and IntAt.
template <class V>
float& FloatAt(V& values, const Field& f) {
    return *reinterpret_cast<float*>(reinterpret_cast<char*>(&values) + f.offset);
}
template <class V>
int32_t& IntAt(V& values, const Field& f) {
    return *reinterpret_cast<int32_t*>(reinterpret_cast<char*>(&values) + f.offset);
}

template <class V>
bool ValuesSame(const V& a, const V& b) {
    FieldList list = FieldsOf(a);
    for (size_t i = 0; i < list.count; ++i) {
        const Field& f = list.fields[i];
        if (!f.isFloat) {
            // The casts only let the shared accessors take const values; nothing is written.
            if (IntAt(const_cast<V&>(a), f) != IntAt(const_cast<V&>(b), f)) {
                return false;
            }
            continue;
        }
        float x = FloatAt(const_cast<V&>(a), f);
        float y = FloatAt(const_cast<V&>(b), f);
        // Written as a negated less-than so that a NaN counts as a difference. Tolerant example:
        // 0.50 and 0.50005 are the same, 0.50 and 0.51 are not.
        if (f.tolerant ? !(std::fabs(x - y) < 0.0001f) : x != y) {
            return false;
        }
    }
    return true;
}

// Copies code by code, which is right for ASCII only; it is used on formatted numbers.
std::u16string Widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

std::u16string FormatValue(const Field& f, const void* values) {
    // Large enough for the longest value: FLT_MAX has 39 digits before the point, so with a sign,
    // the point and three decimals it takes 44 characters.
    char buffer[64];
    const char* base = static_cast<const char*>(values) + f.offset;
    if (f.isFloat) {
        float v;
        std::memcpy(&v, base, sizeof v);
        std::snprintf(buffer, sizeof buffer, "%.*f", f.decimals, static_cast<double>(v));
    } else {
        int32_t v;
        std::memcpy(&v, base, sizeof v);
        std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(v));
    }
    return Widen(buffer);
}

// Outside text to a number: white space, the number, white space, nothing
// else; integers within int, floats finite and within float.
bool ParseNumber(const std::u16string& text, bool isFloat, int32_t* pInt, float* pFloat) {
    std::string narrow;
    for (char16_t c : text) {
        // An embedded NUL is refused too: it would end the C string early and hide whatever
        // follows from the check at the end.
        if (c > 0x7F || c == 0) {
            return false;
        }
        narrow += static_cast<char>(c);
    }
    const char* begin = narrow.c_str();
    char* end = nullptr;
    // strtod and strtoll set errno on overflow but do not clear it, so an old ERANGE would refuse
    // a good number.
    errno = 0;
    if (isFloat) {
        double v = std::strtod(begin, &end);
        // end equals begin when no number was found, as with empty text. strtod accepts "inf" and
        // "nan", which isfinite turns away, and 1e39 fits a double but not a float, so the range
        // is tested before the cast.
        if (end == begin || errno == ERANGE || !std::isfinite(v) || std::fabs(v) > FLT_MAX) {
            return false;
        }
        *pFloat = static_cast<float>(v);
    } else {
        // Parsed wider than the target, so that 3000000000 is seen as too large instead of being
        // cut to 32 bits.
        long long v = std::strtoll(begin, &end, 10);
        if (end == begin || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
            return false;
        }
        *pInt = static_cast<int32_t>(v);
    }
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') {
        ++end;
    }
    // Anything left over fails the value: "12 " is good, "12x" is not, and neither is "1.5" for an
    // int. The output has been set by then, so callers must drop it on false.
    return *end == '\0';
}

// For error messages only: each code outside printable ASCII becomes a question mark, so the
// result is not fit for storing.
std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return out;
}

// Returns false in every case, so that a caller can report and leave in one statement. pError may
// be null.
bool Fail(std::string* pError, const std::string& reason) {
    if (pError) {
        *pError = reason;
    }
    return false;
}

// Sets the value of that name; *pKnown false when the list has no such name.
template <class V>
bool ReadValue(V& values, const std::u16string& name, const std::u16string& value, bool* pKnown, std::string* pError) {
    FieldList list = FieldsOf(values);
    for (size_t i = 0; i < list.count; ++i) {
        const Field& f = list.fields[i];
        if (name != f.name) {
            continue;
        }
        *pKnown = true;
        // Parsed into locals first, so that a bad value leaves the field as it was.
        int32_t n = 0;
        float x = 0;
        if (!ParseNumber(value, f.isFloat, &n, &x)) {
            return Fail(pError, "property " + Narrow(name) + " has no usable value \"" + Narrow(value) + "\"");
        }
        if (f.isFloat) {
            FloatAt(values, f) = x;
        } else {
            IntAt(values, f) = n;
        }
        return true;
    }
    *pKnown = false;
    // An unknown name is not an error, so a file with extra properties still loads.
    return true;
}

void AddProperty(CXmlDocument& doc, const std::u16string& name, const std::u16string& value) {
    doc.AddElement(u"Property");
    doc.SetAttribute(u"Name", name);
    doc.SetAttribute(u"Value", value);
}

template <class V>
void AddValueProperties(CXmlDocument& doc, const V& values, size_t first, size_t count) {
    FieldList list = FieldsOf(values);
    // The first bound ends the requested run, the second keeps a run that is too long inside the
    // table.
    for (size_t i = first; i < first + count && i < list.count; ++i) {
        AddProperty(doc, list.fields[i].name, FormatValue(list.fields[i], &values));
    }
}

template <class V>
void AddGroup(CXmlDocument& doc, const char16_t* name, const TiveoGroup<V>& group) {
    doc.AddElement(u"Effect");
    doc.SetAttribute(u"Name", name);
    doc.EnterElement();
    // Enable and ID_Index are kept outside the field tables, so they are written here and picked
    // out by name in ReadGroup.
    AddProperty(doc, u"Enable", Widen(std::to_string(group.nEnable)));
    AddProperty(doc, u"ID_Index", Widen(std::to_string(group.nIndex)));
    AddValueProperties(doc, group.values, 0, FieldsOf(group.values).count);
    doc.LeaveElement();
}

void AddSpecialGroup(CXmlDocument& doc, const TiveoGroup<TiveoSpecialValues>& group) {
    doc.AddElement(u"Effect");
    doc.SetAttribute(u"Name", kSpecialEffectsName);
    doc.EnterElement();
    // These two properties must precede the Speci elements: ReadGroup throws away Speci values
    // that it met before a Property.
    AddProperty(doc, u"Enable", Widen(std::to_string(group.nEnable)));
    AddProperty(doc, u"ID_Index", Widen(std::to_string(group.nIndex)));
    // Runs through 0, 2, 4 and 9 as the four elements take their shares of the field table.
    size_t first = 0;
    for (const auto& speci : kSpeciElements) {
        doc.AddElement(u"Speci");
        doc.SetAttribute(u"Name", speci.name);
        doc.EnterElement();
        AddValueProperties(doc, group.values, first, speci.count);
        doc.LeaveElement();
        first += speci.count;
    }
    doc.LeaveElement();
}

// Reads the Property children of the current child element (entered and
// left here) into a group; Speci children after the last Property fill the
// special values.
template <class V>
bool ReadGroup(CXmlDocument& doc, TiveoGroup<V>& group, bool special, std::string* pError) {
    doc.EnterElement();
    V speciValues = group.values;  // what the Speci elements after the last Property give
    bool ok = true;
    // ok is tested before moving on, so reading stops at the first bad value and its reason stays
    // in pError.
    while (ok && doc.FindChildElement()) {
        std::u16string tag = doc.GetChildTagName();
        if (special && tag == u"Speci") {
            // The Speci element's own Name is not looked at; the property names inside it decide
            // which values are set.
            doc.EnterElement();
            while (ok && doc.FindChildElement(u"Property")) {
                bool known = false;
                ok = ReadValue(speciValues, doc.GetChildAttribute(u"Name"), doc.GetChildAttribute(u"Value"), &known,
                               pError);
            }
            doc.LeaveElement();
            continue;
        }
        if (tag != u"Property") {
            continue;
        }
        // Speci elements before a Property are not read.
        speciValues = group.values;
        std::u16string name = doc.GetChildAttribute(u"Name");
        std::u16string value = doc.GetChildAttribute(u"Value");
        float unused = 0;
        if (name == u"Enable") {
            ok = ParseNumber(value, false, &group.nEnable, &unused) || Fail(pError, "Enable has no usable value");
        } else if (name == u"ID_Index") {
            ok = ParseNumber(value, false, &group.nIndex, &unused) || Fail(pError, "ID_Index has no usable value");
        } else if (name == u"ID_Name") {
            group.strIdName = value;
        } else if (!special) {
            // Reached for ordinary groups only. In the special group, a direct Property other than
            // the three names above has no effect on the values.
            bool known = false;
            ok = ReadValue(group.values, name, value, &known, pError);
        }
    }
    // After a failure the group may be partly filled, so the caller must discard it, as
    // TiveoParsePresetXml does with its copy.
    if (special) {
        group.values = speciValues;
    }
    doc.LeaveElement();
    return ok;
}

// An entry with exactly this id wins. Otherwise a manual id stands for the last entry, position 3
// in a list of four, and any other id gives -1. In an empty list a manual id gives -1 as well,
// because 0 - 1 is returned.
template <class P>
int FindIn(const std::vector<std::unique_ptr<P>>& list, int id) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] && list[i]->nId == id) {
            return static_cast<int>(i);
        }
    }
    return IsManualProfileIndex(id) ? static_cast<int>(list.size()) - 1 : -1;
}

// The name is passed in because a manual entry is written as "Manual", whatever its strName holds.
template <class P>
void AddProfileEntry(CXmlDocument& doc, const P& entry, const std::u16string& name) {
    doc.AddElement(u"Preset");
    doc.SetAttribute(u"Name", name);
    doc.EnterElement();
    AddProperty(doc, u"ID_Index", Widen(std::to_string(entry.nId)));
    AddValueProperties(doc, entry.values, 0, FieldsOf(entry.values).count);
    doc.LeaveElement();
}

// The Effect root with the entry at a position (as "Manual") or, with
// position -1, every factory entry under its own name.
template <class P>
void BuildProfiles(CXmlDocument& doc, int type, const std::vector<std::unique_ptr<P>>& list, int position) {
    doc.AddElement(u"Effect");
    doc.SetAttribute(u"Name", kTiveoEffectNames[type]);
    doc.SetAttribute(u"Version", u"1.0");
    doc.EnterElement();
    if (position >= 0) {
        // The position must already be below the list's size; TiveoBuildManualXml checks it. An
        // empty slot yields an Effect element without a Preset.
        if (list[position]) {
            AddProfileEntry(doc, *list[position], u"Manual");
        }
        return;
    }
    for (const auto& entry : list) {
        if (entry && !IsManualProfileIndex(entry->nId)) {
            AddProfileEntry(doc, *entry, entry->strName);
        }
    }
}

// Calls f with the list of a type (0..5); fallback() for any other type.
template <class Lists, class F, class Fallback>
auto WithList(Lists& lists, int type, F f, Fallback fallback) {
    // f is compiled for each list type, so its body must suit all of them, and each branch,
    // fallback included, must return the same type for the auto result to be deduced.
    switch (type) {
    case TIVEO_EFFECT_HP:
        return f(lists.hp);
    case TIVEO_EFFECT_LP:
        return f(lists.lp);
    case TIVEO_EFFECT_COMPRESSOR:
        return f(lists.compressor);
    case TIVEO_EFFECT_DYNAMIC_BOOST:
        return f(lists.dynamicBoost);
    case TIVEO_EFFECT_EQ:
        return f(lists.eq);
    case TIVEO_EFFECT_REVERB:
        return f(lists.reverb);
    default:
        return fallback();
    }
}

// WithList does nothing for a type outside 0 to 5, and the text would then hold no Effect; both
// callers check the type first.
std::u16string BuildProfileText(int type, const TiveoProfileLists& lists, int position) {
    CXmlDocument doc;
    WithList(
        lists, type, [&](const auto& list) { BuildProfiles(doc, type, list, position); }, [] {});
    return doc.GetDocument();
}

template <class P>
bool ReadProfiles(CXmlDocument& doc, std::vector<std::unique_ptr<P>>& list, std::string* pError) {
    // Entries gather here first, so that a bad value in the third Preset does not leave the first
    // two in the caller's list.
    std::vector<std::unique_ptr<P>> read;
    while (doc.FindChildElement(u"Preset")) {
        auto entry = std::make_unique<P>();
        entry->strName = doc.GetChildAttribute(u"Name");
        doc.EnterElement();
        while (doc.FindChildElement(u"Property")) {
            std::u16string name = doc.GetChildAttribute(u"Name");
            std::u16string value = doc.GetChildAttribute(u"Value");
            bool known = false;
            float unused = 0;
            if (name == u"ID_Index") {
                if (!ParseNumber(value, false, &entry->nId, &unused)) {
                    return Fail(pError, "ID_Index has no usable value");
                }
            } else if (!ReadValue(entry->values, name, value, &known, pError)) {
                return false;
            }
        }
        doc.LeaveElement();
        read.push_back(std::move(entry));
    }
    // Appended, not replaced: a second file read for the same type lands behind the first, which
    // is how manual entries come to follow the factory ones.
    for (auto& entry : read) {
        list.push_back(std::move(entry));
    }
    return true;
}

// The file key, assembled from two constants at run time.
void FileKey(uint8_t key[8]) {
    const uint32_t kKeyLow = 0x5C3A91E7;
    const uint32_t kKeyHigh = 0xA62D4F18;
    // Lowest byte first, by shifting, so the key is the same on any byte order: key[0] is the low
    // byte of kKeyLow and key[7] the high byte of kKeyHigh. A change here makes existing files
    // unreadable.
    for (int i = 0; i < 4; ++i) {
        key[i] = static_cast<uint8_t>(kKeyLow >> (8 * i));
        key[4 + i] = static_cast<uint8_t>(kKeyHigh >> (8 * i));
    }
}

}  // namespace

// Compares the six effects cheapest first: the enable flags, then the profile ids, then the
// values. The special group is not part of the comparison.
bool TiveoGroupsSame(const TiveoPresetGroups& a, const TiveoPresetGroups& b) {
    if (a.hp.nEnable != b.hp.nEnable || a.lp.nEnable != b.lp.nEnable || a.compressor.nEnable != b.compressor.nEnable ||
        a.dynamicBoost.nEnable != b.dynamicBoost.nEnable || a.eq.nEnable != b.eq.nEnable ||
        a.reverb.nEnable != b.reverb.nEnable) {
        return false;
    }
    if (a.hp.nIndex != b.hp.nIndex || a.lp.nIndex != b.lp.nIndex || a.compressor.nIndex != b.compressor.nIndex ||
        a.dynamicBoost.nIndex != b.dynamicBoost.nIndex || a.eq.nIndex != b.eq.nIndex ||
        a.reverb.nIndex != b.reverb.nIndex) {
        return false;
    }
    auto same = [](const auto& x, const auto& y) {
        // The ids are known to be equal here, so testing x is enough. Under a factory id the
        // values are not compared; the id alone stands for them.
        return !IsManualProfileIndex(x.nIndex) || ValuesSame(x.values, y.values);
    };
    return same(a.hp, b.hp) && same(a.lp, b.lp) && same(a.compressor, b.compressor) &&
           same(a.dynamicBoost, b.dynamicBoost) && same(a.eq, b.eq) && same(a.reverb, b.reverb);
}

int TiveoProfileLists::GetCount(int type) const {
    return WithList(
        *this, type, [](const auto& list) { return static_cast<int>(list.size()); }, [] { return 0; });
}

// An unknown type gives -1, the same answer as an id that is not in the list.
int TiveoProfileLists::Find(int type, int id) const {
    return WithList(
        *this, type, [id](const auto& list) { return FindIn(list, id); }, [] { return -1; });
}

int32_t* TiveoProfileLists::IdAt(int type, int position) {
    // The position must be in range and its slot filled. The second lambda spells out its return
    // type because a bare nullptr would not match the int32_t* of the first. The pointer is good
    // only as long as the list keeps the entry.
    return WithList(
        *this, type, [position](auto& list) { return &list[position]->nId; }, []() -> int32_t* { return nullptr; });
}

// XOR undoes itself, so the same call scrambles and unscrambles. The key restarts at the buffer's
// first byte, with byte 9 using key[1], so the buffer must hold the file from its beginning.
void ScrambleFileBuffer(uint8_t* bytes, size_t length) {
    uint8_t key[8];
    FileKey(key);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] ^= key[i % 8];
    }
}

std::vector<uint8_t> TiveoScrambleText(const std::string& ansiText) {
    std::vector<uint8_t> bytes(ansiText.begin(), ansiText.end());
    // The two closing NULs are scrambled along with the text: "abc" becomes five bytes.
    // TiveoUnscrambleFile looks for them, so the text itself must not contain a NUL.
    bytes.push_back(0);
    bytes.push_back(0);
    ScrambleFileBuffer(bytes.data(), bytes.size());
    return bytes;
}

bool TiveoUnscrambleFile(const uint8_t* bytes, size_t length, std::string* pAnsiText, std::string* pError) {
    if (length > TIVEO_MAX_FILE_BYTES) {
        return Fail(pError, "file of " + std::to_string(length) + " bytes is over the limit");
    }
    // One character and two NULs are the least a file can hold. This also keeps the length - 2
    // below from wrapping around, and it means that scrambled empty text is refused on reading.
    if (length < 3) {
        return Fail(pError, "file of " + std::to_string(length) + " bytes holds no text");
    }
    // Works on a copy; the caller's bytes stay scrambled.
    std::vector<uint8_t> plain(bytes, bytes + length);
    ScrambleFileBuffer(plain.data(), plain.size());
    const void* firstNul = std::memchr(plain.data(), 0, length);
    // The first NUL must be the second-to-last byte: in a 10-byte file, index 8, with index 9 NUL
    // too. A file without a NUL, or with an earlier one, fails here.
    if (firstNul != plain.data() + length - 2 || plain[length - 1] != 0) {
        return Fail(pError, "file does not unscramble to text and two NULs");
    }
    pAnsiText->assign(reinterpret_cast<const char*>(plain.data()), length - 2);
    return true;
}

std::u16string TiveoBuildPresetXml(const TiveoPresetGroups& groups, const std::u16string& name) {
    CXmlDocument doc;
    doc.SetDocument(u"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n");
    doc.AddElement(u"Preset");
    doc.SetAttribute(u"Name", name);
    doc.SetAttribute(u"Version", u"1.0");
    doc.EnterElement();
    AddGroup(doc, kTiveoEffectNames[TIVEO_EFFECT_HP], groups.hp);
    AddGroup(doc, kTiveoEffectNames[TIVEO_EFFECT_LP], groups.lp);
    AddGroup(doc, kTiveoEffectNames[TIVEO_EFFECT_COMPRESSOR], groups.compressor);
    AddGroup(doc, kTiveoEffectNames[TIVEO_EFFECT_DYNAMIC_BOOST], groups.dynamicBoost);
    AddGroup(doc, kTiveoEffectNames[TIVEO_EFFECT_EQ], groups.eq);
    AddGroup(doc, kTiveoEffectNames[TIVEO_EFFECT_REVERB], groups.reverb);
    // The parser finds effects by name, so their order in the file does not affect reading.
    AddSpecialGroup(doc, groups.special);
    return doc.GetDocument();
}

bool TiveoParsePresetXml(const std::u16string& text, TiveoPresetGroups* pGroups, std::string* pError) {
    if (text.empty()) {
        return Fail(pError, "empty text");
    }
    CXmlDocument doc;
    if (!doc.SetDocument(text.c_str())) {
        // Cut to 200 characters to keep the message short.
        return Fail(pError, "XML not well formed: " + Narrow(doc.GetResult().substr(0, 200)));
    }
    if (!doc.FindElement(u"Preset")) {
        return Fail(pError, "no Preset element");
    }
    // Starting from the caller's groups means that an effect or value absent from the file keeps
    // its present setting. If anything fails, *pGroups is untouched.
    TiveoPresetGroups copy = *pGroups;
    while (doc.FindChildElement(u"Effect")) {
        std::u16string name = doc.GetChildAttribute(u"Name");
        bool ok;
        if (name == kTiveoEffectNames[TIVEO_EFFECT_HP]) {
            ok = ReadGroup(doc, copy.hp, false, pError);
        } else if (name == kTiveoEffectNames[TIVEO_EFFECT_LP]) {
            ok = ReadGroup(doc, copy.lp, false, pError);
        } else if (name == kTiveoEffectNames[TIVEO_EFFECT_COMPRESSOR]) {
            ok = ReadGroup(doc, copy.compressor, false, pError);
        } else if (name == kTiveoEffectNames[TIVEO_EFFECT_DYNAMIC_BOOST]) {
            ok = ReadGroup(doc, copy.dynamicBoost, false, pError);
        } else if (name == kTiveoEffectNames[TIVEO_EFFECT_EQ]) {
            ok = ReadGroup(doc, copy.eq, false, pError);
        } else if (name == kTiveoEffectNames[TIVEO_EFFECT_REVERB]) {
            ok = ReadGroup(doc, copy.reverb, false, pError);
        } else if (name == kSpecialEffectsName) {
            ok = ReadGroup(doc, copy.special, true, pError);
        } else {
            // Unlike an unknown property, an unknown effect refuses the whole file.
            ok = Fail(pError, "unknown effect \"" + Narrow(name) + "\"");
        }
        if (!ok) {
            return false;
        }
    }
    *pGroups = std::move(copy);
    return true;
}

std::u16string TiveoBuildManualXml(int type, const TiveoProfileLists& lists, int position) {
    // Empty text tells the caller that there is nothing to write. The position check is what lets
    // BuildProfiles index the list directly.
    if (type < 0 || type >= TIVEO_EFFECT_TYPES || position < 0 || position >= lists.GetCount(type)) {
        return std::u16string();
    }
    return BuildProfileText(type, lists, position);
}

std::u16string TiveoBuildProfileXml(int type, const TiveoProfileLists& lists) {
    if (type < 0 || type >= TIVEO_EFFECT_TYPES) {
        return std::u16string();
    }
    // Position -1 selects the factory entries; manual ones are left out.
    return BuildProfileText(type, lists, -1);
}

bool TiveoParseProfileXml(const std::u16string& text, TiveoProfileLists* pLists, int* pType, std::string* pError) {
    CXmlDocument doc;
    if (!doc.SetDocument(text.c_str())) {
        return Fail(pError, "XML not well formed: " + Narrow(doc.GetResult().substr(0, 200)));
    }
    if (!doc.FindElement(u"Effect")) {
        return Fail(pError, "no Effect element");
    }
    std::u16string name = doc.GetAttribute(u"Name");
    int type = 0;
    // For an unknown name the search ends at TIVEO_EFFECT_TYPES, which no list matches, so
    // WithList takes the failing branch. *pType receives that number as well, so it means
    // something only when the result is true.
    while (type < TIVEO_EFFECT_TYPES && name != kTiveoEffectNames[type]) {
        ++type;
    }
    *pType = type;
    return WithList(
        *pLists, type, [&](auto& list) { return ReadProfiles(doc, list, pError); },
        [&] { return Fail(pError, "unknown effect \"" + Narrow(name) + "\""); });
}

std::u16string TiveoWidenLatin1(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    for (char c : text) {
        // Goes through unsigned char because char may be signed: byte 0xE9 must become U+00E9, not
        // 0xFFE9.
        out += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    return out;
}

bool TiveoNarrowLatin1(const std::u16string& text, std::string* pOut) {
    pOut->clear();
    for (char16_t c : text) {
        // Latin-1 ends at 0xFF, so U+0416 is refused. *pOut then holds the characters converted so
        // far and must not be used.
        if (c > 0xFF) {
            return false;
        }
        *pOut += static_cast<char>(c);
    }
    return true;
}
