#!/usr/bin/env python3
"""Mutated XML inputs for the differential test of the spreadsheet import's XML reader
(xml_reader_test.cpp), each with the verdict of expat as Python's xml.parsers.expat gives it.

    python3 xml_corpus.py [COUNT] > corpus      # default 4000; seeded: the same inputs every run
    python3 xml_corpus.py COUNT --files DIR     # the inputs alone, one file each (fuzzing seeds)

The inputs are the committed spreadsheet files (testdata/*.xml) and a small sheet, each with
one to three mutations (most one) of the kinds that separate a strict reader from a lax one: duplicate
attributes, control bytes and ill-formed UTF-8 in markup and text, malformed XML declarations,
internal subsets (legal ones holding "]>" in a processing instruction or comment, entity
declarations, external ones), mismatched and missing tags, byte order marks, UTF-16,
windows-1251 and other declared encodings, character and entity references, bytes flipped,
put in, taken out and cut.

Output, per input: a header line "VERDICT\tLINE\tCOLUMN\tINPUT_LENGTH\tEVENTS_LENGTH\tDETAIL\n",
then the input's bytes, then the events' bytes. VERDICT is one of:
- "accepted": expat reads it whole; the events are what it reported (below);
- "refused": expat refuses it; DETAIL is its reason (ErrorString), LINE and COLUMN (1-based)
  where it stopped;
- "empty": expat refuses it only for holding no element at all, which the reader takes for an
  empty document;
- "entity", "encoding", "depth": the reader's own refusals, made where expat is still reading:
  an entity declaration (DETAIL its name, "%" before a parameter entity's), a declared encoding
  the reader does not read (DETAIL the name), an element nested past 1,000 levels. Handlers
  that raise stop Python's parser at the same event; LINE and COLUMN are where it stood then.
Events (UTF-8): "S" name, then "\\x01" name "\\x02" value per attribute, then "\\x00" for a
start (a self-closing element is a start and an end); "E" name "\\x00" for an end; "T" text
"\\x00" for the text between two of them (CDATA sections left out), when there is any.
"""
import glob
import os
import random
import sys
import xml.parsers.expat as expat

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = 39
MAX_DEPTH = 1000
# What the reader reads: the encodings expat knows by name, and windows-1251.
ENCODINGS = {"utf-8", "utf-16", "utf-16le", "utf-16be", "iso-8859-1", "us-ascii", "windows-1251"}

SMALL = ('<?xml version="1.0" encoding="UTF-8"?>\n'
         '<Workbook xmlns:ss="urn:schemas-microsoft-com:office:spreadsheet">'
         '<Worksheet ss:Name="Лист1"><Table><Row><Cell><Data ss:Type="String">Наименование</Data></Cell>'
         '<Cell ss:Index="3"><Data ss:Type="String">№ прибора</Data></Cell></Row>\n'
         '<Row><Cell><Data ss:Type="String">ВКТ-7 &amp; &#x422;&#1042;</Data></Cell><Cell/>'
         '<Cell><Data ss:Type="String">12<![CDATA[x]]>345</Data></Cell></Row></Table></Worksheet>'
         '<Worksheet/></Workbook>\n').encode()

DECLARATIONS = [
    b'<?xml version="1.0"?>', b"<?xml version='1.0' encoding='utf-8' standalone='yes'?>",
    b'<?xml?>', b'<?xml encoding="UTF-8"?>', b'<?xml version="1.0" standalone="maybe"?>',
    b'<?xml version="2.0"?>', b'<?xml version="1.0" encoding="UTF-8" version="1.0"?>',
    b'<?xml version=\'1.0"?>', b'<?XML version="1.0"?>', b'<?xml version="1.0" encoding=""?>',
    b'<?xml version="1.0" encoding="UTF-8"', b'<?xml  version = "1.0" ?>', b'<?xml version="1.0"encoding="UTF-8"?>',
    b'<?xml version="1.0" standalone="yes" encoding="UTF-8"?>', b'<?xml version="1.1"?>',
    b'<?xml version="1.0" encoding="9x"?>', b'<?xml version="1.0" encoding="UTF 8"?>',
    b' <?xml version="1.0"?>', b'\n<?xml version="1.0"?>', b'<?xml-stylesheet href="a"?>',
    b'<?xml version="1.0" encoding="ISO-8859-1"?>', b'<?xml version="1.0" encoding="US-ASCII"?>',
    b'<?xml version="1.0" encoding="windows-1251"?>', b'<?xml version="1.0" encoding="WINDOWS-1251"?>',
    b'<?xml version="1.0" encoding="KOI8-R"?>', b'<?xml version="1.0" encoding="cp1251"?>',
    b'<?xml version="1.0" encoding="ISO-8859-5"?>', b'<?xml version="1.0" encoding="Shift_JIS"?>',
    b'<?xml version="1.0" encoding="UTF-16"?>', b'<?xml version="1.0" encoding="UTF-32"?>',
]

SUBSETS = [
    b'<!DOCTYPE Workbook [<?pi ]> ?>]>', b'<!DOCTYPE Workbook [<!-- ]> --><?pi x]>y?>]>',
    b'<!DOCTYPE Workbook [<!ELEMENT Workbook ANY><!ATTLIST Cell extra CDATA "x">]>',
    b'<!DOCTYPE Workbook>', b'<!DOCTYPE Workbook SYSTEM "file:///etc/passwd">',
    b'<!DOCTYPE Workbook PUBLIC "-//x//y" "http://127.0.0.1:9/x.dtd">',
    b'<!DOCTYPE Workbook [<!ENTITY e "x">]>', b'<!DOCTYPE Workbook [<!ENTITY % p "x">]>',
    b'<!DOCTYPE Workbook [<!ENTITY e SYSTEM "file:///etc/passwd">]>',
    b'<!DOCTYPE Workbook [<!ENTITY a "aa"><!ENTITY b "&a;&a;&a;&a;">]>',
    b'<!DOCTYPE Workbook SYSTEM "x.dtd" [<!ENTITY e "x">]>',
    b'<!DOCTYPE Workbook [<!ENTITY e "x">', b'<!DOCTYPE Workbook [<?pi ]>', b'<!DOCTYPE Workbook [ ]]>',
    b'<!DOCTYPE Workbook [<!-- x ]>', b'<!DOCTYPE>', b'<!DOCTYPE Workbook [<!ELEMENT>]>',
    b'<!DOCTYPE Workbook [<!NOTATION n SYSTEM "x">]>',
]

BOMS = [b"\xef\xbb\xbf", b"\xef\xbb\xbf\xef\xbb\xbf", b"\xff\xfe", b"\xfe\xff", b"\xef\xbb", b"\x00"]

CONTROLS = [bytes([c]) for c in list(range(0x00, 0x09)) + [0x0B, 0x0C] + list(range(0x0E, 0x20)) + [0x7F]]

INVALID_UTF8 = [b"\x80", b"\xbf", b"\xc0\x80", b"\xc1\xbf", b"\xe0\x80\x80", b"\xed\xa0\x80", b"\xed\xbf\xbf",
                b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xfe", b"\xff", b"\xc3", b"\xe2\x82", b"\xf0\x9f\x98",
                b"\xef\xbf\xbe", b"\xef\xbf\xbf", b"\xc2\x85", b"\xe2\x80\xa8"]

REFERENCES = [b"&#0;", b"&#x0;", b"&#xD800;", b"&#x110000;", b"&#65;", b"&#x41;", b"&nbsp;", b"&amp", b"&",
              b"&#;", b"&#x;", b"&#99999999999;", b"&lt;", b"&e;", b"&#xFFFE;", b"&#9;", b"&#x1F;", b"&apos;",
              b"]]>", b"<![CDATA[y]]>", b"<!-- c -->", b"<!-- a -- b -->", b"<?pi?>", b"<?xml x?>", b"<?XmL?>"]

MARKUP = [b"<", b">", b"/", b'"', b"'", b"=", b"&", b";", b"!", b"?", b"-", b"[", b"]", b" ", b"\x00", b"\xd0",
          b":", b"\t", b"\r", b"\n"]


def declaration_end(doc):
    """Where the XML declaration ends (0 when there is none)."""
    if doc.startswith(b"<?xml"):
        end = doc.find(b"?>")
        return end + 2 if end >= 0 else 0
    return 0


def tag_positions(doc, closing):
    opener = b"</" if closing else b"<"
    positions, at = [], 0
    while True:
        at = doc.find(opener, at)
        if at < 0:
            return positions
        nxt = doc[at + len(opener):at + len(opener) + 1]
        if closing or (nxt.isalpha() or nxt == b"_"):
            positions.append(at)
        at += 1


def m_duplicate_attribute(doc, rnd):
    starts = [p for p in tag_positions(doc, False) if doc.find(b"=", p, doc.find(b">", p)) > 0]
    if not starts:
        return doc
    p = rnd.choice(starts)
    end = doc.find(b">", p)
    tag = doc[p:end]
    eq = tag.find(b"=")
    name_start = tag.rfind(b" ", 0, eq) + 1
    quote = tag[eq + 1:eq + 2]
    value_end = tag.find(quote, eq + 2)
    attribute = tag[name_start:value_end + 1]
    if rnd.random() < 0.2:  # the same name with another prefix is no duplicate
        attribute = b"x" + attribute if b":" in attribute[:eq - name_start] else b"x:" + attribute
    return doc[:p] + tag + b" " + attribute + doc[end:]


def m_insert(pieces):
    def mutate(doc, rnd):
        at = rnd.randrange(len(doc) + 1)
        if rnd.random() < 0.6:  # into markup: just after a "<"
            opens = tag_positions(doc, False) + tag_positions(doc, True)
            if opens:
                at = min(len(doc), rnd.choice(opens) + 1 + rnd.randrange(6))
        return doc[:at] + rnd.choice(pieces) + doc[at:]
    return mutate


def m_declaration(doc, rnd):
    return rnd.choice(DECLARATIONS) + doc[declaration_end(doc):]


def m_subset(doc, rnd):
    at = declaration_end(doc)
    if rnd.random() < 0.1:  # after the root's start instead
        at = doc.find(b">", doc.find(b"<Workbook")) + 1
    return doc[:at] + rnd.choice(SUBSETS) + doc[at:]


def m_tags(doc, rnd):
    ends = tag_positions(doc, True)
    if not ends:
        return doc
    p = rnd.choice(ends)
    end = doc.find(b">", p) + 1
    way = rnd.randrange(5)
    if way == 0:
        return doc[:p] + b"</Other>" + doc[end:]
    if way == 1:
        return doc[:p] + doc[end:]
    if way == 2:
        return doc[:end] + doc[p:end] + doc[end:]
    if way == 3:  # a second root or text after the root
        return doc + rnd.choice([b"<Workbook/>", b"x", b" \n", b"<!-- c -->", b"<?pi?>", b"&amp;"])
    deep = rnd.choice([MAX_DEPTH - 3, MAX_DEPTH - 2, MAX_DEPTH + 5])
    return doc[:p] + b"<a>" * deep + b"</a>" * deep + doc[p:]


def m_bom(doc, rnd):
    bom = rnd.choice(BOMS)
    if rnd.random() < 0.2:
        at = declaration_end(doc)
        return doc[:at] + bom + doc[at:]
    return bom + doc


def m_bytes(doc, rnd):
    if not doc:
        return doc
    at = rnd.randrange(len(doc))
    way = rnd.randrange(4)
    if way == 0:
        return doc[:at] + rnd.choice(MARKUP) + doc[at + 1:]
    if way == 1:
        return doc[:at] + rnd.choice(MARKUP) + doc[at:]
    if way == 2:
        return doc[:at] + doc[at + 1 + rnd.randrange(8):]
    return doc[:at]


def declared(doc, name):
    """The document with its declaration's encoding set to `name` (a declaration put in when
    there is none)."""
    end = declaration_end(doc)
    return b'<?xml version="1.0" encoding="' + name + b'"?>' + doc[end:]


def m_recode(doc, rnd):
    """Applied last: the whole document in another encoding."""
    try:
        text = doc.decode("utf-8")
    except UnicodeDecodeError:
        return doc
    way = rnd.randrange(9)
    if way == 0:
        return declared(doc, b"windows-1251").decode("utf-8").encode("cp1251", errors="xmlcharrefreplace")
    if way == 1:  # windows-1251 declared over UTF-8 bytes: other letters, still well-formed
        return declared(doc, b"windows-1251")
    if way == 2:  # the one byte windows-1251 leaves undefined
        out = declared(doc, b"windows-1251").decode("utf-8").encode("cp1251", errors="xmlcharrefreplace")
        at = out.find(b"<Data") + rnd.randrange(40)
        return out[:at] + b"\x98" + out[at:]
    if way == 3:
        return declared(doc, rnd.choice([b"KOI8-R", b"ISO-8859-5", b"Shift_JIS", b"ebcdic-cp-us", b"x-unknown"]))
    if way == 4:
        return declared(doc, b"US-ASCII")
    if way == 5:
        return declared(doc, b"ISO-8859-1")
    codec = rnd.choice(["utf-16", "utf-16-le", "utf-16-be"])
    if way == 6:
        out = declared(doc, b"UTF-16").decode("utf-8").encode(codec)
    elif way == 7:  # the declaration keeps UTF-8 or has none
        out = text.encode(codec)
    else:
        out = b"\xff\xfe" + text.encode("utf-16-le") if rnd.random() < 0.5 else text.encode("utf-16")
    if rnd.random() < 0.15:
        out = out[:-1]  # an odd number of bytes
    return out


BENIGN = [b"<!-- c -->", b"<?pi x?>", b"<![CDATA[<&>]]>", b"&#x416;", b"&#1046;&amp;&lt;&gt;&quot;&apos;", b"\r\n",
          "Ёлка №5 – «ок»".encode(), b"<x:Note a='1' x:a=\"2\"/>", b"<Data>7</Data>", b"<Cell ss:Index=\"2\"/>"]


def m_benign(doc, rnd):
    """Something well-formed put between two tags."""
    ends = [p for p in tag_positions(doc, True) if p > doc.find(b"<Workbook")]
    if not ends:
        return doc
    at = rnd.choice(ends)
    return doc[:at] + rnd.choice(BENIGN) + doc[at:]


MUTATIONS = [(m_benign, 8), 
    (m_duplicate_attribute, 3), (m_insert(CONTROLS), 3), (m_insert(INVALID_UTF8), 3), (m_declaration, 3),
    (m_subset, 3), (m_tags, 3), (m_bom, 2), (m_insert(REFERENCES), 3), (m_bytes, 4),
]


class Refusal(Exception):
    def __init__(self, kind, detail, line, column):
        super().__init__(kind)
        self.kind, self.detail, self.line, self.column = kind, detail, line, column


def verdict(doc):
    """(kind, line, column, detail, events) as the header above describes them."""
    parser = expat.ParserCreate()
    events, text = [], []
    state = {"depth": 0, "any": False, "cdata": False}

    def flush():
        if text:
            events.append("T" + "".join(text) + "\0")
            text.clear()

    def here(kind, detail):
        return Refusal(kind, detail, parser.CurrentLineNumber, parser.CurrentColumnNumber + 1)

    def start(name, attributes):
        if state["depth"] == MAX_DEPTH:
            raise here("depth", "")
        state["depth"] += 1
        state["any"] = True
        flush()
        events.append("S" + name + "".join(f"\1{k}\2{v}" for k, v in attributes.items()) + "\0")

    def end(name):
        state["depth"] -= 1
        flush()
        events.append("E" + name + "\0")

    def character_data(data):
        if not state["cdata"]:
            text.append(data)

    def entity_declaration(name, is_parameter, *rest):
        raise here("entity", ("%" if is_parameter else "") + name)

    def xml_declaration(version, encoding, standalone):
        if encoding is not None and encoding.lower() not in ENCODINGS:
            raise here("encoding", encoding)

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = character_data
    parser.StartCdataSectionHandler = lambda: state.update(cdata=True)
    parser.EndCdataSectionHandler = lambda: state.update(cdata=False)
    parser.EntityDeclHandler = entity_declaration
    parser.XmlDeclHandler = xml_declaration
    try:
        parser.Parse(doc, True)
    except Refusal as r:
        return r.kind, r.line, r.column, r.detail, b""
    except expat.ExpatError as e:
        if e.code == expat.errors.codes[expat.errors.XML_ERROR_NO_ELEMENTS] and not state["any"]:
            return "empty", 0, 0, "", b""
        return "refused", e.lineno, e.offset + 1, expat.ErrorString(e.code), b""
    flush()
    return "accepted", 0, 0, "", "".join(events).encode("utf-8")


# Inputs given as they stand before the mutated ones.
FIXED = [b"", b"\xef\xbb\xbf", b" \n", b'<?xml version="1.0"?>', b"<!-- x -->", b"<!DOCTYPE W>", b"hello",
         b"<W/>", b"<W>", b"<?xml version='1.0'?><!DOCTYPE W [<?pi ]> ?><!-- ]> -->]><W/>",
         b'<!DOCTYPE W [<!ENTITY a "a"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]><W>&b;</W>']


def corpus(count):
    yield from FIXED
    rnd = random.Random(SEED)
    bases = [SMALL]
    for path in sorted(glob.glob(os.path.join(HERE, "*.xml"))):
        with open(path, "rb") as f:
            data = f.read()
        if data:
            bases.append(data)
    functions = [f for f, weight in MUTATIONS for _ in range(weight)]
    for _ in range(count - len(FIXED)):
        doc = rnd.choice(bases)
        for _ in range(1 + (rnd.random() < 0.3) + (rnd.random() < 0.1)):
            doc = rnd.choice(functions)(doc, rnd)
        if rnd.random() < 0.25:
            doc = m_recode(doc, rnd)
        yield doc


def main():
    arguments = sys.argv[1:]
    files = None
    if "--files" in arguments:
        at = arguments.index("--files")
        files = arguments[at + 1]
        del arguments[at:at + 2]
    count = int(arguments[0]) if arguments else 4000
    if files is not None:
        for number, doc in enumerate(corpus(count)):
            with open(os.path.join(files, f"corpus-{number:04}.xml"), "wb") as f:
                f.write(doc)
        return
    out = sys.stdout.buffer
    for doc in corpus(count):
        kind, line, column, detail, events = verdict(doc)
        out.write(f"{kind}\t{line}\t{column}\t{len(doc)}\t{len(events)}\t{detail}\n".encode("utf-8"))
        out.write(doc)
        out.write(events)


if __name__ == "__main__":
    main()
