// The XML reader against expat as Python's xml.parsers.expat reaches it: a seeded corpus of
// mutated spreadsheet files (testdata/xml_corpus.py) with Python's verdict on each input and,
// for what expat reads whole, the events it reported. Python reaches the same library through
// its own glue, so the verdicts agree unless ours goes wrong: feeding parts, pausing and
// resuming, telling a self-closing element, leaving CDATA out, decoding windows-1251 (Python
// decodes it with its own codec). The reader's own refusals (an entity declaration, a declared
// encoding it does not read, nesting past 1,000 levels) are classes of their own: the script
// stops Python's parser at the same event with handlers that raise. A document without any
// element, which expat refuses, is an empty document for the reader (the import then answers
// "Worksheet не найден в файле").

#include "testing/run_command.hpp"
#include "text/utf8.hpp"
#include "xls_import/xls_import.hpp"
#include "xls_import/xml_reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace zav::xls_import {
namespace {

// The events the reader hands on, written as the corpus script writes expat's.
struct Recorder final : XmlHandler {
    explicit Recorder(bool pause_at_every_end) : pause(pause_at_every_end) {}

    void start(std::string_view name, std::span<const XmlAttribute> attributes) override {
        flush();
        events += 'S';
        events += name;
        for (const auto& [key, value] : attributes) {
            events += '\1';
            events += key;
            events += '\2';
            events += value;
        }
        events += '\0';
    }
    void empty(std::string_view name, std::span<const XmlAttribute> attributes) override {
        start(name, attributes);
        end(name);
    }
    bool end(std::string_view name) override {
        flush();
        events += 'E';
        events += name;
        events += '\0';
        return pause;
    }
    void text(std::string_view text) override { pending += text; }

    void flush() {
        if (pending.empty()) return;
        events += 'T' + pending + '\0';
        pending.clear();
    }

    bool pause;
    std::string events;
    std::string pending;
};

struct Outcome {
    std::string error;  // the refusal's text, or empty
    std::string events;
};

Outcome read_through(std::string_view bytes, std::size_t part_bytes, bool pause_at_every_end) {
    Recorder recorder(pause_at_every_end);
    XmlReader reader(bytes, recorder, part_bytes);
    try {
        while (reader.read()) {
        }
    } catch (const XlsImportError& e) {
        return {e.what(), {}};
    }
    recorder.flush();
    return {{}, recorder.events};
}

struct Case {
    std::string verdict;
    std::string line;
    std::string column;
    std::string detail;
    std::string input;
    std::string events;
};

std::vector<Case> corpus() {
    const auto run = shell::run_command("/usr/bin/python3 " + std::string(ZAV_SOURCE_DIR) +
                                        "/zav_server/src/xls_import/testdata/xml_corpus.py");
    if (run.status != 0) throw std::runtime_error("xml_corpus.py failed: " + run.output);
    std::vector<Case> cases;
    std::string_view rest = run.output;
    while (!rest.empty()) {
        const auto line_end = rest.find('\n');
        if (line_end == std::string_view::npos) throw std::runtime_error("corpus: a header without its line end");
        std::vector<std::string> fields;
        for (std::string_view header = rest.substr(0, line_end);;) {
            const auto tab = header.find('\t');
            fields.emplace_back(header.substr(0, tab));
            if (tab == std::string_view::npos) break;
            header.remove_prefix(tab + 1);
        }
        rest.remove_prefix(line_end + 1);
        if (fields.size() != 6) throw std::runtime_error("corpus: a header of " + std::to_string(fields.size()));
        const auto input_length = std::stoul(fields[3]);
        const auto events_length = std::stoul(fields[4]);
        if (rest.size() < input_length + events_length) throw std::runtime_error("corpus: cut");
        cases.push_back({fields[0], fields[1], fields[2], fields[5], std::string(rest.substr(0, input_length)),
                         std::string(rest.substr(input_length, events_length))});
        rest.remove_prefix(input_length + events_length);
    }
    return cases;
}

// The refusal the reader must give for a case Python refused, or "" where it must read on.
std::string expected_error(const Case& c) {
    const auto at = [&](std::string_view reason) {
        return fmt::format("Ошибка парсинга XML: {} (строка {}, столбец {})", reason, c.line, c.column);
    };
    if (c.verdict == "refused") return at(c.detail);
    if (c.verdict == "entity") return at(fmt::format("объявление сущности «{}» не принимается", c.detail));
    if (c.verdict == "depth") return at(fmt::format("вложенность элементов глубже {}", kMaxXmlDepth));
    return {};
}

TEST(XmlReader, GivesExpatsVerdictOnEveryInputOfTheCorpus) {
    const auto cases = corpus();
    ASSERT_EQ(cases.size(), 4000u);
    std::map<std::string, std::size_t> verdicts;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        ++verdicts[c.verdict];
        const auto shown = fmt::format("input {} ({}): {}", i, c.verdict,
                                       text::debug_quoted(std::string_view(c.input).substr(0, 300)));
        const auto whole = read_through(c.input, XmlReader::kPartBytes, false);
        if (c.verdict == "encoding") {
            // Expat stops where it reads the name; Python's stand-in handler, at the declaration.
            EXPECT_TRUE(whole.error.starts_with(
                fmt::format("Ошибка парсинга XML: неподдерживаемая кодировка «{}» (строка ", c.detail)))
                << whole.error << "\n"
                << shown;
        } else {
            EXPECT_EQ(whole.error, expected_error(c)) << shown;
            EXPECT_EQ(whole.events, c.events) << shown;
        }
        // Parts of 13 bytes and a pause at every end give the same events, or a refusal too
        // (which expat may word differently, and place elsewhere, for other parts).
        if (i % 3 == 0) {
            const auto parts = read_through(c.input, 13, true);
            EXPECT_EQ(parts.error.empty(), whole.error.empty()) << parts.error << "\n" << shown;
            EXPECT_EQ(parts.events, whole.events) << shown;
        }
        // The import refuses with the reader's refusal, or with its own for a cell index
        // (found before the fault, or in a document that has none).
        std::string import_error;
        try {
            import_xls(c.input);
        } catch (const XlsImportError& e) {
            import_error = e.what();
        }
        const bool index_refused = import_error.find("индекс ячейки") != std::string::npos;
        if (whole.error.empty()) {
            EXPECT_TRUE(index_refused || !import_error.starts_with("Ошибка парсинга XML")) << import_error << shown;
        } else {
            EXPECT_TRUE(index_refused || import_error == whole.error) << import_error << shown;
        }
    }
    for (const char* verdict : {"accepted", "refused", "empty", "entity", "encoding", "depth"}) {
        EXPECT_GT(verdicts[verdict], 0u) << "the corpus holds no input of the verdict " << verdict;
    }
}

}  // namespace
}  // namespace zav::xls_import
