#pragma once
// The steps of reading one RSS document with libxml2, below LoadFeed.

#include <cstddef>
#include <optional>
#include <string>

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include "feeds/rss_reader.h"

// The namespace URIs under which "itunes:duration" is looked for, in order.
// Feeds declare the second far more often than the first.
constexpr const char* ITUNES_NAMESPACE_URIS[] = {
    "http://www.itunes.com/DTDs/Podcast-1.0.dtd",
    "http://www.itunes.com/dtds/podcast-1.0.dtd",
};

// What the texts read from one document may take from its entities. libxml2
// keeps each reference to an entity as a node and refuses nested and looping
// declarations itself, but one flat entity named thousands of times passes:
// its text is put together here, within these bounds. A reference counts as
// a byte of its own, so empty entities named without end are bounded too.
constexpr size_t MAX_ENTITY_TEXT_PER_VALUE = 4096;            // one title or attribute value
constexpr size_t MAX_ENTITY_TEXT_PER_DOCUMENT_BYTE = 4;       // all of them: this many times the document,
constexpr size_t MIN_ENTITY_TEXT_PER_DOCUMENT = 64u * 1024u;  // but never less than this

class EntityBudget {
public:
    explicit EntityBudget(size_t documentBytes);

    // A new value starts: it may take MAX_ENTITY_TEXT_PER_VALUE.
    void StartValue();
    // Takes bytes of entity text for the current value; false, with the
    // reason kept, once a bound is passed (and from then on).
    bool Take(size_t bytes);
    bool Exceeded() const { return !m_reason.empty(); }
    // Why the document does not load; empty while within the bounds.
    const std::string& Reason() const { return m_reason; }

private:
    size_t m_documentLimit;
    size_t m_documentTaken = 0;
    size_t m_valueTaken = 0;
    std::string m_reason;
};

// The value of the node's first child: its text when that child is text or
// CDATA (or a comment or processing instruction, whose value is their text);
// nothing when the node has no child or the child has no value (an element).
std::optional<std::string> GetNodeText(const xmlNode* node);

// A title's text: the element's whole text (text, CDATA, the entities the
// document declares itself, and what elements inside hold) as one trimmed
// line, each line break and the blanks around it one space. Nothing when the
// node has no child or its first child is an element. Entity text is taken
// from budget; once it is exceeded the text is cut short and means nothing.
std::optional<std::string> GetTitleText(const xmlNode* node, EntityBudget& budget);

// The value of the node's attribute of that name (without a namespace), or
// nothing when it is missing; entity text as for GetTitleText.
std::optional<std::string> GetAttributeValue(const xmlNode* node, const char* name, EntityBudget& budget);

// Reads one "item" element into a new CFeedItem; null for an item without an
// enclosure URL. xpath is the document's context with the prefix "itunes"
// registered. The item's local path is not looked for yet.
CFeedItemPtr ParseFeedItem(xmlXPathContext* xpath, xmlNode* itemNode, EntityBudget& budget);
