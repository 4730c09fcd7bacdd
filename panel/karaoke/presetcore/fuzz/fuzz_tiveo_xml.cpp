// Fuzz target for the XML class: the input as UTF-16LE text is parsed,
// walked to its leaves and its attributes read; then an element with an
// attribute is added where the walk ended and the result parsed again.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "XmlDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string text;
    for (size_t i = 0; i + 1 < size; i += 2) {
        text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    }
    CXmlDocument doc;
    bool wellFormed = doc.SetDocument(text.c_str());
    int steps = 0;
    while (doc.FindElement() && steps < 1000) {
        doc.GetAttribute(u"Name");
        while (doc.FindChildElement() && ++steps < 1000) {
            doc.GetChildAttribute(u"Value");
        }
        if (!doc.EnterElement()) {
            break;
        }
    }
    while (doc.LeaveElement()) {
    }
    doc.AddElement(u"Property");
    doc.SetAttribute(u"Name", text.substr(0, 16));
    CXmlDocument again;
    bool wellFormedAgain = again.SetDocument(doc.GetDocument().c_str());
    // Adding one empty element to a well-formed document at the top level
    // gives a second root, never a broken text.
    if (wellFormed && wellFormedAgain) {
        __builtin_trap();
    }
    return 0;
}
