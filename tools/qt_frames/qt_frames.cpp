// Golden frames of the maker's automatic device server, written with Qt's own data
// stream: the type name by `QDataStream << QString` (big-endian), the document in the
// device server's binary-JSON layout by a little-endian QDataStream, and beside each
// frame the value it must decode to, written by QJsonDocument.
//
//   qt_frames write DIR   writes NAME.frame and NAME.json for every case
//   qt_frames check DIR   reads the type name of every DIR/*.frame back with
//                         `QDataStream >> QString` and compares it with NAME.json
//   qt_frames seeds DIR   writes fuzzing seeds: a type name followed by Qt's own
//                         QJsonDocument::toBinaryData() of each expected value
//
// NAME.json is {"type_name": text, "document": value} or {"error": kind} for a frame
// that must be refused. Qt writes object keys sorted: compare objects without order.

#include <QByteArray>
#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVector>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

namespace {

// One value as the document lays it out: the type code and the form of its data.
struct Node {
    // InlineNumber and InlineInteger keep their value inside the value word. Double, Latin1, Utf16
    // and Container store data in the body, and the word holds its offset.
    enum Form { Null, False, True, InlineNumber, InlineInteger, Double, Latin1, Utf16, Container };
    Form form = Null;
    // Must stay below 2^27, because the value word shifts it left by 5 bits and higher bits would
    // be lost.
    quint32 integer = 0;
    double number = 0;
    QString text;
    // Decides how a container is written and read back: it becomes the low bit of the count word,
    // while `code` goes only into the parent's value word.
    bool object = false;
    quint32 code = 6;                                        // 6 or 7 for a container
    quint32 junk_table = 0;                                  // table offset written for an empty container
    QVector<QPair<QString, std::shared_ptr<Node>>> members;  // keys only for objects
};
using NodePtr = std::shared_ptr<Node>;

NodePtr make(Node::Form form) {
    auto n = std::make_shared<Node>();
    n->form = form;
    return n;
}
// Both forms hold the same unsigned number and differ only in their type bits: 3 | 8 when
// `inline_number` is set, 5 otherwise.
NodePtr integer(quint32 v, bool inline_number) {
    auto n = make(inline_number ? Node::InlineNumber : Node::InlineInteger);
    n->integer = v;
    return n;
}
NodePtr dbl(double v) {
    auto n = make(Node::Double);
    n->number = v;
    return n;
}
// With `latin1` set, the text must fit Latin-1 and 65535 bytes, since it is converted by
// toLatin1() and its length is a 16-bit field.
NodePtr text(const QString& t, bool latin1) {
    auto n = make(latin1 ? Node::Latin1 : Node::Utf16);
    n->text = t;
    return n;
}
// Nodes are held by shared pointer, so one may sit in several containers; each use is written out
// as its own copy. `code` reaches the bytes only when the container is nested, because a top
// container has no value word.
NodePtr container(bool object, QVector<QPair<QString, NodePtr>> members, quint32 code = 6) {
    auto n = make(Node::Container);
    n->object = object;
    n->members = std::move(members);
    n->code = code;
    return n;
}

// The expected value, as Qt holds it (a repeated key: the later value).
QJsonValue expected(const Node& n) {
    // Works from the tree alone and never from the written bytes, so a frame and its expected
    // value are two independent renderings of the same nodes.
    switch (n.form) {
        case Node::Null: return QJsonValue(QJsonValue::Null);
        case Node::False: return false;
        case Node::True: return true;
        case Node::InlineNumber:
        case Node::InlineInteger: return double(n.integer);
        // JSON has no NaN or infinity, so a frame carrying one as eight raw bytes is expected to
        // decode to null.
        case Node::Double: return std::isfinite(n.number) ? QJsonValue(n.number) : QJsonValue(QJsonValue::Null);
        case Node::Latin1:
        case Node::Utf16: return n.text;
        case Node::Container:
            if (n.object) {
                QJsonObject o;
                // insert() replaces the value of a key already present, which is what makes the
                // later of two equal keys win.
                for (const auto& m : n.members) o.insert(m.first, expected(*m.second));
                return o;
            } else {
                QJsonArray a;
                for (const auto& m : n.members) a.append(expected(*m.second));
                return a;
            }
    }
    return {};
}

// Turns a node tree into bytes. container_bytes() and value() call each other for nested
// containers; every offset counts from the start of the container holding it, so a finished
// container can be appended anywhere in its parent without being rewritten.
class Writer {
public:
    // The container `n` starting at its own offset 0.
    static QByteArray container_bytes(const Node& n) {
        // The header is three 32-bit words, hence the 12 added to body positions below. Example:
        // {"a": 3} with an inline integer gives value word 5 | 3 << 5 = 101, key at 12, entry at
        // 16 (key offset 12, then 101), table at 24 holding 16, total size 28 and count word 3.
        QByteArray body;  // the bytes from offset 12 on
        QVector<quint32> table_slots;
        for (const auto& m : n.members) {
            // The member's data goes into the body first, because its offset has to be known
            // before the entry that refers to it is written.
            const quint32 word = value(*m.second, body);
            if (n.object) {
                align(body);
                const quint32 key_offset = 12 + body.size();
                // Keys have no form flag and are written as Latin-1 with a 16-bit length, so a key
                // in a case must fit that character set.
                const QByteArray latin = m.first.toLatin1();
                put(body, [&](QDataStream& s) {
                    s << quint16(latin.size());
                    s.writeRawData(latin.constData(), latin.size());
                });
                align(body);
                // Taken after the padding, so it is the exact offset of the entry: two words for
                // an object member, key offset then value word.
                table_slots.append(12 + body.size());
                put(body, [&](QDataStream& s) { s << key_offset << word; });
            } else {
                // An array entry is the value word alone, and the table still holds the entry's
                // offset, not the word itself. The member's key is ignored.
                align(body);
                table_slots.append(12 + body.size());
                put(body, [&](QDataStream& s) { s << word; });
            }
        }
        align(body);
        // The table comes last, so its offset is the body's end before the slots are added. With
        // no members there is nothing to point at and the junk offset is written, which a decoder
        // must not follow.
        const quint32 table = table_slots.isEmpty() ? n.junk_table : quint32(12 + body.size());
        put(body, [&](QDataStream& s) {
            for (quint32 slot : table_slots) s << slot;
        });
        QByteArray out;
        QDataStream s(&out, QIODevice::WriteOnly);
        s.setByteOrder(QDataStream::LittleEndian);
        // The size covers the 12 header bytes as well. The second word is the member count doubled
        // plus the object bit: five object members give 11, repeated keys included.
        s << quint32(12 + body.size()) << quint32(quint32(n.members.size()) << 1 | (n.object ? 1 : 0)) << table;
        out.append(body);
        return out;
    }

    static QByteArray document(const Node& top) {
        QByteArray out("qbjs");
        // Append puts the stream at the end of the array; without it, writing would start at
        // position 0, over the tag.
        QDataStream s(&out, QIODevice::WriteOnly | QIODevice::Append);
        s.setByteOrder(QDataStream::LittleEndian);
        s << quint32(1);
        // The container starts at byte 8 of the document, after the tag and the version word, but
        // its offsets still count from its own first byte.
        out.append(container_bytes(top));
        return out;
    }

private:
    // Appends to `b` through a little-endian data stream.
    template <class Write>
    static void put(QByteArray& b, Write write) {
        QDataStream s(&b, QIODevice::WriteOnly | QIODevice::Append);
        s.setByteOrder(QDataStream::LittleEndian);
        // Makes a double take eight bytes on the stream.
        s.setFloatingPointPrecision(QDataStream::DoublePrecision);
        write(s);
    }
    // Padding the body alone is enough to align offsets too, since the 12-byte header is itself a
    // multiple of 4.
    static void align(QByteArray& b) {
        while (b.size() % 4) b.append('\0');
    }

    // Appends the value's data to `body` and gives its value word.
    static quint32 value(const Node& n, QByteArray& body) {
        align(body);
        // Read before anything is appended, so it is where this value's data will begin. It shares
        // the word with 5 low bits, so a container must stay under 2^27 bytes.
        const quint32 at = 12 + body.size();
        switch (n.form) {
            case Node::Null: return 0;
            case Node::False: return 1;
            case Node::True: return 2;
            // The shift binds tighter than the OR. Bit 3 marks the number as held in the word:
            // 134217727, the largest 27-bit value, gives 0xFFFFFFEB.
            case Node::InlineNumber: return 3 | 8 | n.integer << 5;
            case Node::InlineInteger: return 5 | n.integer << 5;
            case Node::Double: {
                put(body, [&](QDataStream& s) { s << n.number; });
                // Without bit 3 the upper bits are an offset: a double stored at 12 gives 3 | 12
                // << 5 = 387.
                return 3 | at << 5;
            }
            case Node::Latin1: {
                const QByteArray latin = n.text.toLatin1();
                put(body, [&](QDataStream& s) {
                    s << quint16(latin.size());
                    s.writeRawData(latin.constData(), latin.size());
                });
                // For text, bit 3 selects Latin-1 with a 16-bit length; without it the data is
                // UTF-16 with a 32-bit length.
                return 4 | 8 | at << 5;
            }
            case Node::Utf16: {
                put(body, [&](QDataStream& s) {
                    // The length is in bytes, not characters: a character outside the BMP is two
                    // code units and counts 4.
                    s << quint32(n.text.size() * 2);
                    for (const QChar c : n.text) s << quint16(c.unicode());
                });
                return 4 | at << 5;
            }
            // The nested container is built complete, with offsets from its own start, and `at` is
            // where that start falls in the parent.
            case Node::Container: body.append(container_bytes(n)); return n.code | at << 5;
        }
        return 0;
    }
};

// Keeps the stream's default big-endian order: a 32-bit byte length, then UTF-16 units. "new_data"
// takes 4 + 16 bytes; a null string is written as length 0xFFFFFFFF and an empty one as 0.
QByteArray qstring_bytes(const QString& name) {
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s << name;
    return out;
}

// Cases are filled by position, so the order of these fields matters. When `error` is set, `value`
// is not written out.
struct Case {
    QString name;
    QString type_name;
    QByteArray document;  // after the type name
    QJsonValue value;
    QString error;  // the expected refusal instead of a value
};

// Bytes and expected value come from the same tree, so a change to a case changes both together.
Case qbjs_case(const QString& name, const QString& type_name, const NodePtr& top) {
    return {name, type_name, Writer::document(*top), expected(*top), {}};
}

QVector<Case> cases() {
    QVector<Case> out;
    const auto small = container(true, {{"a", integer(3, false)}});

    // Type names.
    out.append(qbjs_case("name_null", QString(), small));
    // Empty but not null, so its length is 0 where the null name has 0xFFFFFFFF; both appear as ""
    // in the JSON.
    out.append(qbjs_case("name_empty", QString(""), small));
    out.append(qbjs_case("name_ascii", "new_data", small));
    out.append(qbjs_case("name_cyrillic", QString::fromUtf8("данные_прибора"), small));
    out.append(qbjs_case("name_non_bmp", QString::fromUtf8("x\xF0\x9F\x98\x80y"), small));
    // Half of a surrogate pair followed by "z" is not valid UTF-16. A QString can still hold it
    // and Qt writes it unchanged, so the frame exists but must be refused.
    Case lone{"name_lone_surrogate", QString(QChar(0xD800)) + "z", Writer::document(*small), {}, "invalid_utf16"};
    out.append(lone);
    // Nothing follows the type name, and the expected document is null.
    out.append({"name_only", "new_data", {}, QJsonValue(QJsonValue::Null), {}});

    // Every type code and text form.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The four nested containers pair codes 6 and 7 with both an array and an object, so a decoder
    // has to take the kind from the count word's low bit and not from the code.
    out.append(qbjs_case("every_code", "other",
                         container(false, {{"", make(Node::Null)},
                                           {"", make(Node::False)},
                                           {"", make(Node::True)},
                                           {"", integer(0, true)},
                                           {"", integer(134217727, true)},
                                           {"", integer(42, false)},
                                           {"", dbl(-2.5)},
                                           {"", dbl(1e300)},
                                           {"", dbl(nan)},
                                           {"", dbl(inf)},
                                           {"", dbl(-inf)},
                                           {"", text(QString::fromUtf8("caf\xC3\xA9"), true)},
                                           {"", text("", true)},
                                           {"", text(QString::fromUtf8("Тепло \xF0\x9F\x98\x80"), false)},
                                           {"", text("", false)},
                                           {"", container(false, {{"", integer(1, false)}}, 6)},
                                           {"", container(false, {{"", integer(1, false)}}, 7)},
                                           {"", container(true, {{"k", integer(2, false)}}, 6)},
                                           {"", container(true, {{"k", integer(2, false)}}, 7)}})));
    // These table offsets lie far outside the frame; a decoder that checks or follows the offset
    // of an empty container fails here.
    auto empty_array = container(false, {});
    empty_array->junk_table = 0xFFFFFFF0;
    auto empty_object = container(true, {}, 7);
    empty_object->junk_table = 0x7FFFFFFF;
    out.append(qbjs_case("empty_containers", "other",
                         container(true, {{"arr", empty_array},
                                          {"obj", empty_object},
                                          {QString::fromUtf8("cl\xC3\xA9"), make(Node::Null)}})));
    auto top_empty = container(true, {});
    top_empty->junk_table = 0xDEADBEEF;
    out.append(qbjs_case("empty_top", "other", top_empty));
    // Five members but three distinct keys: the expected object is a = "second", b = 3, c = true.
    // The repeats also change form, from inline integer to inline number and from Latin-1 to
    // UTF-16.
    out.append(qbjs_case("repeated_keys", "other",
                         container(true, {{"b", integer(1, false)},
                                          {"a", text("first", true)},
                                          {"b", integer(3, true)},
                                          {"c", make(Node::True)},
                                          {"a", text("second", false)}})));

    // A device server's messages.
    const auto socket =
        container(true, {{"ip", text("192.168.1.20", true)}, {"port", integer(4001, false)}, {"id", integer(7, true)}});
    const auto lastdata = container(true, {{"device", text("AUT-0001", true)},
                                           {"datetime", text("24-05-01 10:00:00", true)},
                                           {"t1", dbl(55.2)},
                                           {"p1", text("0.45", false)},
                                           {"c", integer(7, false)}});
    out.append(qbjs_case("new_data", "new_data", container(true, {{"socket", socket}, {"lastdata", lastdata}}, 7)));
    out.append(qbjs_case("device_list", "device_list",
                         container(false, {{"", container(true, {{"socket", socket}, {"lastdata", lastdata}}, 7)},
                                           {"", container(false, {{"", socket}, {"", make(Node::Null)}})}})));

    // JSON text after the type name.
    const QByteArray json = QByteArray(R"({"socket":{"ip":"h"},"lastdata":null})");
    // The document is plain JSON without the "qbjs" tag, so the expected value is Qt's own parse
    // of the same text.
    out.append({"json_text_document", "new_connection", json, QJsonDocument::fromJson(json).object(), {}});
    return out;
}

bool write_file(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return f.write(bytes) == bytes.size();
}

// An error case gets only the "error" key, and check_all() relies on the absence of "type_name" to
// skip the comparison.
QByteArray expected_json(const Case& c) {
    QJsonObject o;
    if (!c.error.isEmpty()) {
        o.insert("error", c.error);
    } else {
        o.insert("type_name", c.type_name);
        o.insert("document", c.value);
    }
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

int write_all(const QString& dir) {
    QDir().mkpath(dir);
    // Files already in the directory are overwritten, but those of a renamed or removed case stay,
    // and check_all() would still read them.
    for (const auto& c : cases()) {
        if (!write_file(dir + "/" + c.name + ".frame", qstring_bytes(c.type_name) + c.document) ||
            !write_file(dir + "/" + c.name + ".json", expected_json(c))) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(c.name));
            return 1;
        }
    }
    return 0;
}

// Tests only the type name at the front of each frame; the document bytes after it are not read.
// Every frame is visited even after a failure, so one run reports them all.
int check_all(const QString& dir) {
    int failures = 0;
    const auto frames = QDir(dir).entryList({"*.frame"}, QDir::Files, QDir::Name);
    for (const auto& name : frames) {
        QFile f(dir + "/" + name);
        QFile j(dir + "/" + QString(name).replace(".frame", ".json"));
        // A frame without its JSON file counts as a failure.
        if (!f.open(QIODevice::ReadOnly) || !j.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "%s: cannot read\n", qPrintable(name));
            ++failures;
            continue;
        }
        QDataStream s(&f);
        QString type_name;
        s >> type_name;
        const auto expected = QJsonDocument::fromJson(j.readAll()).object();
        // The status leaves Ok when the stream ends before the announced length, so a cut name is
        // reported here instead of being compared.
        if (s.status() != QDataStream::Ok) {
            std::fprintf(stderr, "%s: the type name does not read\n", qPrintable(name));
            // QString treats null and empty as equal, so the null-name case matches the "" in its
            // JSON. Error cases only need the name to read.
            ++failures;
        } else if (expected.contains("type_name") && expected.value("type_name").toString() != type_name) {
            std::fprintf(stderr, "%s: type name differs\n", qPrintable(name));
            ++failures;
        }
    }
    std::printf("%d frames checked, %d failures\n", int(frames.size()), failures);
    return failures == 0 ? 0 : 1;
}

int write_seeds(const QString& dir) {
    QDir().mkpath(dir);
    int i = 0;
    for (const auto& c : cases()) {
        // A refused case has no value from which Qt could build a binary document.
        if (!c.error.isEmpty()) continue;
        // QJsonDocument holds only an array or an object at the top; the null of "name_only" turns
        // into an empty object here.
        QJsonDocument doc = c.value.isArray() ? QJsonDocument(c.value.toArray()) : QJsonDocument(c.value.toObject());
        // toBinaryData() is deprecated in later Qt 5 releases, so the warning is silenced around
        // this one call.
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        const QByteArray qt_binary = doc.toBinaryData();
        QT_WARNING_POP
        write_file(QString("%1/qt_binary_%2").arg(dir).arg(i++), qstring_bytes(c.type_name) + qt_binary);
        // The counter rises twice per case, so Qt's seeds get even numbers and the golden ones
        // odd: qt_binary_0, golden_1, qt_binary_2.
        write_file(QString("%1/golden_%2").arg(dir).arg(i++), qstring_bytes(c.type_name) + c.document);
    }
    return 0;
}

}  // namespace

// Exit status 2 means a wrong command line, 1 a frame that could not be written or did not check,
// and 0 success.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: qt_frames write|check|seeds DIR\n");
        return 2;
    }
    const QString command = argv[1], dir = argv[2];
    if (command == "write") return write_all(dir);
    if (command == "check") return check_all(dir);
    if (command == "seeds") return write_seeds(dir);
    std::fprintf(stderr, "unknown command %s\n", argv[1]);
    return 2;
}
