// Reading RSS documents with libxml2. The document comes from the network and
// is not trusted: the parser loads no DTD and no external entity and goes to
// no network, libxml2's own limits against entity expansion stay on, and the
// entity text this code puts together stays within an EntityBudget.

#include "feeds/rss_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlstring.h>
#include <libxml/xpathInternals.h>

#include "feeds/rss_document.h"

namespace {

struct XmlDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct XPathContextFree {
    void operator()(xmlXPathContext* context) const { xmlXPathFreeContext(context); }
};
struct XPathObjectFree {
    void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};
struct ParserContextFree {
    void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;
using ParserContextPtr = std::unique_ptr<xmlParserCtxt, ParserContextFree>;
using XPathContextPtr = std::unique_ptr<xmlXPathContext, XPathContextFree>;
using XPathObjectPtr = std::unique_ptr<xmlXPathObject, XPathObjectFree>;

constexpr char NO_TITLE[] = "no title";

// No DTD loading, no entity substitution (which would fetch external ones),
// no network, no huge-document mode; errors stay off the console.
constexpr int PARSE_OPTIONS = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
// Substitution, DTD loading and the huge mode (which turns libxml2's entity
// and text limits off) stay off whatever else is added.
static_assert((PARSE_OPTIONS & (XML_PARSE_HUGE | XML_PARSE_NOENT | XML_PARSE_DTDLOAD)) == 0,
              "the parser's limits stay on");

// Nothing outside the document is ever read, whatever it declares.
xmlParserInputPtr RefuseExternalEntity(const char*, const char*, xmlParserCtxtPtr) {
    return nullptr;
}

void PrepareParser() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(RefuseExternalEntity);
    });
}

// The body handed to the parser in blocks, as a file would be: parsed from one
// memory block, a well-formed document over 10 MB can trip libxml2's lookup limit.
struct BodyReader {
    const std::string& body;
    size_t offset = 0;
};

int ReadBodyBlock(void* context, char* buffer, int length) {
    BodyReader* reader = static_cast<BodyReader*>(context);
    const size_t count = std::min(static_cast<size_t>(length), reader->body.size() - reader->offset);
    std::memcpy(buffer, reader->body.data() + reader->offset, count);
    reader->offset += count;
    return static_cast<int>(count);
}

const xmlChar* Xml(const char* text) {
    return reinterpret_cast<const xmlChar*>(text);
}

const char* Text(const xmlChar* text) {
    return reinterpret_cast<const char*>(text);
}

// The first node the expression selects from the context node, in document order.
xmlNode* SelectSingleNode(xmlXPathContext* xpath, xmlNode* context, const char* expression) {
    xpath->node = context;
    XPathObjectPtr result(xmlXPathEvalExpression(Xml(expression), xpath));
    if (!result || result->type != XPATH_NODESET || xmlXPathNodeSetIsEmpty(result->nodesetval)) return nullptr;
    return xmlXPathNodeSetItem(result->nodesetval, 0);
}

std::vector<xmlNode*> SelectNodes(xmlXPathContext* xpath, xmlNode* context, const char* expression) {
    xpath->node = context;
    XPathObjectPtr result(xmlXPathEvalExpression(Xml(expression), xpath));
    std::vector<xmlNode*> nodes;
    if (!result || result->type != XPATH_NODESET || result->nodesetval == nullptr) return nodes;
    for (int i = 0; i < xmlXPathNodeSetGetLength(result->nodesetval); ++i) {
        nodes.push_back(xmlXPathNodeSetItem(result->nodesetval, i));
    }
    return nodes;
}

// "itunes:duration" under the first namespace URI that has one.
xmlNode* SelectDuration(xmlXPathContext* xpath, xmlNode* itemNode) {
    for (const char* uri : ITUNES_NAMESPACE_URIS) {
        if (xmlXPathRegisterNs(xpath, Xml("itunes"), Xml(uri)) != 0) return nullptr;
        if (xmlNode* duration = SelectSingleNode(xpath, itemNode, "itunes:duration")) return duration;
    }
    return nullptr;
}

std::string TextOf(const xmlNode* node) {
    return GetNodeText(node).value_or(std::string());
}

// Entities declared inside entities are followed this deep (libxml2 itself
// refuses loops and runaway nesting; the budget bounds the rest).
constexpr int MAX_ENTITY_DEPTH = 16;

void AppendWholeText(const xmlNode* first, int depth, std::string& text, EntityBudget& budget);

// Only an entity the document declares itself has a text here: an external
// one is never loaded, so it stays empty.
void AppendEntityText(const xmlNode* reference, int depth, std::string& text, EntityBudget& budget) {
    const xmlEntity* entity = xmlGetDocEntity(reference->doc, reference->name);
    if (entity == nullptr || entity->etype != XML_INTERNAL_GENERAL_ENTITY || depth >= MAX_ENTITY_DEPTH) return;
    if (!budget.Take(1)) return;
    AppendWholeText(entity->children, depth + 1, text, budget);
}

// Text the document holds itself is bounded by its size; text from inside an
// entity (depth above 0) is taken from the budget.
void AppendText(const xmlNode* node, int depth, std::string& text, EntityBudget& budget) {
    if (node->content == nullptr) return;
    const char* content = reinterpret_cast<const char*>(node->content);
    if (depth > 0 && !budget.Take(std::strlen(content))) return;
    text += content;
}

// Text, CDATA and entity text below the nodes, in document order; comments
// and processing instructions are not text. Stops once the budget is exceeded.
void AppendWholeText(const xmlNode* first, int depth, std::string& text, EntityBudget& budget) {
    for (const xmlNode* node = first; node != nullptr && !budget.Exceeded(); node = node->next) {
        switch (node->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            AppendText(node, depth, text, budget);
            break;
        case XML_ELEMENT_NODE:
            AppendWholeText(node->children, depth, text, budget);
            break;
        case XML_ENTITY_REF_NODE:
            AppendEntityText(node, depth, text, budget);
            break;
        default:
            break;
        }
    }
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsLineBreak(char c) {
    return c == '\r' || c == '\n';
}

// The listing gives a title one line of its own: each line break, with the
// blanks around it, becomes one space, and blanks at either end go.
std::string OneTrimmedLine(const std::string& text) {
    std::string line;
    bool afterBreak = false;
    for (const char c : text) {
        if (IsLineBreak(c)) {
            while (!line.empty() && IsBlank(line.back())) line.pop_back();
            afterBreak = true;
        } else if (!(afterBreak && IsBlank(c))) {
            if (afterBreak && !line.empty()) line += ' ';
            afterBreak = false;
            line += c;
        }
    }
    while (!line.empty() && IsBlank(line.back())) line.pop_back();
    const size_t start = line.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : line.substr(start);
}

// A feed that does not load shows nothing to the user; the reason goes to
// stderr for whoever looks into it.
void ReportNotLoaded(const std::string& url, const std::string& reason) {
    std::fprintf(stderr, "vantrel: feed %s not loaded: %s\n", url.c_str(), reason.c_str());
}

// Without a converter the parser took the bytes for UTF-8: no encoding
// declared (nor a byte-order mark), or UTF-8 declared.
bool ReadAsUtf8(const xmlParserCtxt& context) {
    return context.input != nullptr && context.input->buf != nullptr && context.input->buf->encoder == nullptr;
}

// Bytes of another encoding (windows-1252, Latin-1) in a document read as
// UTF-8: the usual reason a real feed is not well-formed.
std::string EncodingNote(const xmlParserCtxt& context, const std::string& body) {
    if (!ReadAsUtf8(context) || xmlCheckUTF8(Xml(body.c_str())) != 0) return "";
    if (context.encoding == nullptr) {
        return " (it declares no encoding, so it is read as UTF-8, and its bytes are not UTF-8)";
    }
    return std::string(" (it declares the encoding ") + Text(context.encoding) + ", and its bytes are not UTF-8)";
}

std::string NotWellFormedReason(const xmlParserCtxt& context, const std::string& body) {
    std::string reason = "not well-formed";
    if (const xmlError* error = xmlCtxtGetLastError(const_cast<xmlParserCtxt*>(&context))) {
        reason += " at line " + std::to_string(error->line);
        if (error->message != nullptr) reason += ": " + OneTrimmedLine(error->message);
    }
    return reason + EncodingNote(context, body);
}

// The document, or nothing with the reason given.
XmlDocPtr ParseDocument(const std::string& body, const std::string& url, std::string& failure) {
    PrepareParser();
    ParserContextPtr context(xmlNewParserCtxt());
    if (!context) {
        failure = "no parser";
        return nullptr;
    }
    BodyReader reader{body};
    XmlDocPtr doc(xmlCtxtReadIO(context.get(), ReadBodyBlock, nullptr, &reader, url.c_str(), nullptr, PARSE_OPTIONS));
    if (!doc) failure = NotWellFormedReason(*context, body);
    return doc;
}

// Only RSS is read (a channel and its title, without a namespace): name what
// the document is instead, an Atom feed or RSS 1.0 (RDF) say.
std::string NoChannelTitleReason(xmlDoc* doc) {
    const xmlNode* root = xmlDocGetRootElement(doc);
    if (root == nullptr) return "no root element";
    const bool inNamespace = root->ns != nullptr && root->ns->href != nullptr;
    if (!inNamespace && xmlStrEqual(root->name, Xml("rss"))) return "an RSS document without a channel title";
    std::string name = Text(root->name);
    if (root->ns != nullptr && root->ns->prefix != nullptr) name = Text(root->ns->prefix) + (":" + name);
    std::string reason = "not an RSS document: its root element is <" + name + ">";
    if (inNamespace) reason += std::string(" (namespace ") + Text(root->ns->href) + ")";
    return reason + "; only RSS is read";
}

// The exact name: "*" and "?" in it are characters, not patterns.
bool FileOrFolderExists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

void ReadEnclosure(const xmlNode* enclosure, CFeedItem& item, bool& hasUrl, EntityBudget& budget) {
    if (std::optional<std::string> url = GetAttributeValue(enclosure, "url", budget)) {
        item.m_strEnclosureUrl = *url;
        hasUrl = true;
    }
    item.m_strLength = GetAttributeValue(enclosure, "length", budget).value_or(std::string());
    item.m_strType = GetAttributeValue(enclosure, "type", budget).value_or(std::string());
}

std::string LocalPathIfPresent(CFeedHost& host, const CFeedItem& item) {
    std::string programFolder;
    std::vector<std::string> extensionList;
    {
        std::lock_guard<std::mutex> guard(host.dlg.Lock());
        programFolder = host.dlg.m_strProgramFolder;
        extensionList = host.dlg.m_extensionList;
    }
    const std::string path = FeedItemLocalPath(programFolder, item, extensionList);
    return FileOrFolderExists(path) ? path : std::string();
}

std::string ChildText(const CFeedItem& item) {
    std::string text = UrlLastSegment(item.m_strEnclosureUrl) + " " + item.m_strDuration;
    if (!item.m_strLocalPath.empty()) text += " [downloaded]";
    return text;
}

// The item at the tail of feed.m_items and a child of rootItem, with its local
// path when the file is there.
void AddFeedItem(CFeedHost& host, CFeed& feed, const CFeedItemPtr& item, FeedTreeItem rootItem) {
    item->m_strLocalPath = LocalPathIfPresent(host, *item);
    const std::string childText = ChildText(*item);
    {
        std::lock_guard<std::mutex> guard(host.dlg.Lock());
        feed.m_items.push_back(item);
    }
    host.tree.InsertSortedChild(rootItem, childText);
}

// What a load reads of the document before anything is shown: all of it is
// read first, so a document over the entity bounds adds nothing.
struct FeedContent {
    std::string title;
    std::vector<CFeedItemPtr> items;
};

FeedContent ReadFeedContent(xmlXPathContext* xpath, xmlNode* documentNode, xmlNode* titleNode,
                            EntityBudget& budget) {
    FeedContent content;
    content.title = GetTitleText(titleNode, budget).value_or(std::string());
    for (xmlNode* itemNode : SelectNodes(xpath, documentNode, ".//item")) {
        if (budget.Exceeded()) break;
        if (CFeedItemPtr item = ParseFeedItem(xpath, itemNode, budget)) content.items.push_back(std::move(item));
    }
    return content;
}

}  // namespace

EntityBudget::EntityBudget(size_t documentBytes)
    : m_documentLimit(std::max(MIN_ENTITY_TEXT_PER_DOCUMENT, MAX_ENTITY_TEXT_PER_DOCUMENT_BYTE * documentBytes)) {}

void EntityBudget::StartValue() {
    m_valueTaken = 0;
}

bool EntityBudget::Take(size_t bytes) {
    if (Exceeded()) return false;
    m_valueTaken += bytes;
    m_documentTaken += bytes;
    if (m_valueTaken > MAX_ENTITY_TEXT_PER_VALUE) {
        m_reason = "its entities put more than " + std::to_string(MAX_ENTITY_TEXT_PER_VALUE) + " bytes into one text";
    } else if (m_documentTaken > m_documentLimit) {
        m_reason = "its entities put more than " + std::to_string(m_documentLimit) + " bytes into its texts";
    }
    return !Exceeded();
}

std::optional<std::string> GetNodeText(const xmlNode* node) {
    const xmlNode* child = node != nullptr ? node->children : nullptr;
    if (child == nullptr) return std::nullopt;
    switch (child->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
        return std::string(child->content != nullptr ? reinterpret_cast<const char*>(child->content) : "");
    default:
        return std::nullopt;
    }
}

std::optional<std::string> GetTitleText(const xmlNode* node, EntityBudget& budget) {
    const xmlNode* child = node != nullptr ? node->children : nullptr;
    if (child == nullptr || child->type == XML_ELEMENT_NODE) return std::nullopt;
    budget.StartValue();
    std::string text;
    AppendWholeText(child, 0, text, budget);
    return OneTrimmedLine(text);
}

std::optional<std::string> GetAttributeValue(const xmlNode* node, const char* name, EntityBudget& budget) {
    if (node == nullptr || node->type != XML_ELEMENT_NODE) return std::nullopt;
    const xmlAttr* attribute = xmlHasNsProp(node, Xml(name), nullptr);
    if (attribute == nullptr) return std::nullopt;
    if (attribute->type == XML_ATTRIBUTE_DECL) {
        // A default the document's DTD gives, as written there.
        const xmlChar* value = reinterpret_cast<const xmlAttribute*>(attribute)->defaultValue;
        return std::string(value != nullptr ? Text(value) : "");
    }
    // Its text and entity references, which libxml2 would expand without a bound.
    budget.StartValue();
    std::string value;
    AppendWholeText(attribute->children, 0, value, budget);
    return value;
}

CFeedItemPtr ParseFeedItem(xmlXPathContext* xpath, xmlNode* itemNode, EntityBudget& budget) {
    auto item = std::make_shared<CFeedItem>();
    if (xmlNode* title = SelectSingleNode(xpath, itemNode, "title")) {
        item->m_strTitle = GetTitleText(title, budget).value_or(std::string());
    }
    bool hasUrl = false;
    if (xmlNode* enclosure = SelectSingleNode(xpath, itemNode, "enclosure")) {
        ReadEnclosure(enclosure, *item, hasUrl, budget);
    }
    if (xmlNode* duration = SelectDuration(xpath, itemNode)) item->m_strDuration = TextOf(duration);
    return hasUrl ? item : nullptr;
}

int LoadFeed(CFeedHost& host, const std::string& url, CFeed& feed) {
    {
        std::lock_guard<std::mutex> guard(host.dlg.Lock());
        feed.m_strUrl = url;
    }
    if (host.xmlHttp == nullptr) {
        ReportNotLoaded(url, "no request object");
        return 0;
    }
    std::string body;
    if (!host.xmlHttp->Get(url, body)) return 0;  // the request object said why
    std::string failure;
    XmlDocPtr doc = ParseDocument(body, url, failure);
    if (!doc) {
        ReportNotLoaded(url, failure);
        return 0;
    }
    XPathContextPtr xpath(xmlXPathNewContext(doc.get()));
    if (!xpath || xmlXPathRegisterNs(xpath.get(), Xml("itunes"), Xml(ITUNES_NAMESPACE_URIS[0])) != 0) {
        ReportNotLoaded(url, "no XPath context");
        return 0;
    }
    xmlNode* documentNode = reinterpret_cast<xmlNode*>(doc.get());
    xmlNode* titleNode = SelectSingleNode(xpath.get(), documentNode, ".//channel//title");
    if (titleNode == nullptr) {
        ReportNotLoaded(url, NoChannelTitleReason(doc.get()));
        return 0;
    }
    EntityBudget budget(body.size());
    const FeedContent content = ReadFeedContent(xpath.get(), documentNode, titleNode, budget);
    if (budget.Exceeded()) {
        ReportNotLoaded(url, budget.Reason());
        return 0;
    }
    const std::string shownTitle = content.title.empty() ? NO_TITLE : content.title;
    {
        std::lock_guard<std::mutex> guard(host.dlg.Lock());
        feed.m_strTitle = shownTitle;
    }
    const FeedTreeItem rootItem = host.tree.InsertFeedItem(shownTitle, feed.m_nId);
    for (const CFeedItemPtr& item : content.items) AddFeedItem(host, feed, item, rootItem);
    return 1;
}

void LoadStoredFeeds(CFeedHost& host) {
    std::vector<std::pair<CFeedPtr, std::string>> feeds;
    {
        std::lock_guard<std::mutex> guard(host.dlg.Lock());
        for (const CFeedPtr& feed : host.dlg.m_feeds) feeds.emplace_back(feed, feed->m_strUrl);
    }
    for (const auto& [feed, url] : feeds) LoadFeed(host, url, *feed);
}
