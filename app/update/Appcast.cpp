#include "app/update/Appcast.hpp"

#include <QString>
#include <QXmlStreamReader>
#include <charconv>
#include <stdexcept>
#include <string>

namespace qv::app::appcast {
namespace {

std::optional<std::int64_t> decimal(std::string_view text) {
    std::int64_t value = 0;
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string str(QStringView text) { return text.toString().trimmed().toStdString(); }

}  // namespace

std::vector<UpdateItem> parse(std::string_view xml) {
    QXmlStreamReader reader(QByteArray(xml.data(), static_cast<qsizetype>(xml.size())));
    const QString qvns = QString::fromUtf8(ns.data(), static_cast<qsizetype>(ns.size()));
    std::vector<UpdateItem> items;
    bool sawRss = false;
    std::optional<UpdateItem> item;
    bool enclosure = false;  // the item had a usable enclosure

    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            const auto name = reader.name();
            const bool ours = reader.namespaceUri() == qvns;
            if (!sawRss) {
                if (name != u"rss") throw std::runtime_error("The update feed is not an RSS feed.");
                sawRss = true;
            } else if (name == u"item" && reader.namespaceUri().isEmpty()) {
                item = UpdateItem{};
                enclosure = false;
            } else if (item && ours && name == u"version") {
                item->versionString = str(reader.readElementText());
            } else if (item && ours && name == u"shortVersionString") {
                item->displayVersionString = str(reader.readElementText());
            } else if (item && name == u"enclosure" && reader.namespaceUri().isEmpty()) {
                const auto attrs = reader.attributes();
                auto length = decimal(str(attrs.value(QStringLiteral("length"))));
                std::string url = str(attrs.value(QStringLiteral("url")));
                std::string signature = str(attrs.value(qvns, QStringLiteral("edSignature")));
                if (length && *length >= 0 && !url.empty() && !signature.empty()) {
                    item->fileURL = std::move(url);
                    item->edSignature = std::move(signature);
                    item->length = *length;
                    enclosure = true;
                }
            }
        } else if (reader.isEndElement() && item && reader.name() == u"item" &&
                   reader.namespaceUri().isEmpty()) {
            if (enclosure && !item->versionString.empty()) items.push_back(*item);
            item.reset();
        }
    }
    if (reader.hasError())
        throw std::runtime_error("The update feed could not be read: " +
                                 reader.errorString().toStdString());
    if (!sawRss) throw std::runtime_error("The update feed is empty.");
    return items;
}

std::int64_t build(const UpdateItem& item) {
    auto value = decimal(item.versionString);
    return value ? *value : 0;
}

std::optional<UpdateItem> newest(const std::vector<UpdateItem>& items, std::int64_t current) {
    std::optional<UpdateItem> best;
    for (const auto& item : items)
        if (build(item) > current && (!best || build(item) > build(*best))) best = item;
    return best;
}

}  // namespace qv::app::appcast
