#!/usr/bin/env python3
"""Writes the source sheets of the spreadsheet-import tests as flat ODS (.fods) and has
LibreOffice Calc (headless) convert each into the XML spreadsheet form the import reads.

    python3 make_fixtures.py      # needs soffice (Debian libreoffice-calc) and xmllint

The .fods sources and the converted .xml files are both committed; the tests read only
the committed .xml files. Hand-made variants of a converted file are written by
hand_made() below and named hand_*.xml.
"""
import os
import subprocess
import sys
import tempfile
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))

HEADINGS = [
    "A", "№ прибора", "Тип", "Наименование", "Модиф.", "Буквен. №", "Установлен", "Демонтирован",
    "Последнее подключение", "Последнее отключение", "Суточный архив", "Версия", "Сх. зима", "Сх. лето",
    "ТС", "ТР1", "ТР2", "ТР3", "Тип подключения", "IP-адрес", "Порт", "GSM-номер", "Зв.", "Сет. адрес",
    "Потребитель", "Адрес", "Населенный пункт", "Улица", "№ дома", "кв.", "Ввод №", "№ договора",
    "Код клиента", "Примечание", "Обслуживающая организация", "Техник", "Специализация", "Тип объекта",
    "№ папки", "№ камеры", "К.У.", "Дата К.У.", "Район", "Терр. участок", "Схема присоед.",
    "Поставщик услуги", "Температ. график", "Контактные лица", "Ответственные лица", "Отчет зима",
    "Отчет лето", "Устройство связи", "Мод. DTU", "ПО DTU", "Апп. вер. DTU", "Сер №/IMEI DTU",
    "Состояние DTU", "Примечание DTU", "Послед. поверка", "След. поверка", "Состояние прибора",
    "Тех. примечание", "Периодичность опроса", "Ч.А.", "Протокол обмена", "Web-просмотр", "Статус код",
    "Предупреждения", "Вкл. текущие", "Частота текущих", "Контроль t1", "Мин t1", "Макс t1", "Контроль t2",
    "Мин t2", "Макс t2", "Контроль P1", "Мин P1", "Макс P1", "Контроль P2", "Мин P2", "Макс P2",
    "Время замера текущих", "Текущ t1", "Текущ t2", "Текущ P1", "Текущ P2", "Текущ расх 1",
    "Текущ расх 2", "Скан-док.", "Уставки", "Последние уставки", "Уставки одобрены",
]
assert len(HEADINGS) == 93


def cell(value, comment=None):
    """One text cell (None: an empty cell); text stays text ("007" is not a number)."""
    if value is None:
        return "<table:table-cell/>"
    note = ""
    if comment is not None:
        note = ("<office:annotation><dc:creator>Тест</dc:creator>"
                f"<text:p>{escape(comment)}</text:p></office:annotation>")
    return (f'<table:table-cell office:value-type="string" calcext:value-type="string">{note}'
            f"<text:p>{escape(value)}</text:p></table:table-cell>")


def sheet(name, rows):
    body = "".join("<table:table-row>" + "".join(cell(*c) if isinstance(c, tuple) else cell(c) for c in row)
                   + "</table:table-row>" for row in rows)
    return f'<table:table table:name="{escape(name)}">{body}</table:table>'


def fods(sheets):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
            'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
            'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/" '
            'xmlns:calcext="urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0" '
            'office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">'
            "<office:body><office:spreadsheet>" + "".join(sheet(n, r) for n, r in sheets) +
            "</office:spreadsheet></office:body></office:document>\n")


def full_row():
    values = {h: None for h in HEADINGS}
    values.update({
        "A": "x", "№ прибора": "007", "Тип": "Теплосчётчик", "Наименование": "ВКТ-7 ", "Тип подключения":
        "Прозрачный TCP-сервер", "IP-адрес": "10.0.0.5", "Порт": "4001", "Сет. адрес": "+7",
        "Потребитель": "ООО Тепло", "Адрес": "ул. Мира 1", "Населенный пункт": "Омск", "Улица": "Ленина",
        "№ дома": "5", "кв.": "12", "Состояние прибора": "На поверке", "Скан-док.": "скан", "Текущ t1": "65.2",
        "Примечание": "  с пробелами  ",
    })
    return [values[h] for h in HEADINGS]


SOURCES = {
    "one_device": [("Лист1", [["Наименование", "№ прибора"], ["ВКТ-7", "12345"]])],
    "all_headings": [("Приборы", [HEADINGS, full_row(),
                                  ["", "0", None, "Взлёт ТСРВ-024", None, None, None, None, None, None, None,
                                   None, None, None, None, None, None, None, "GSM", None, "4001.0", None, None,
                                   "300"] + [None] * 69])],
    # Gaps inside rows, an empty row, and a second sheet that is never read. (Calc's
    # export leaves cell comments out, so the comment case is a hand-made variant.)
    "sheets": [("Первый", [["Наименование", None, None, "№ прибора", "Порт"],
                           ["КМ-5", None, None, "55", "70000"],
                           [None, None, None, None, None],
                           ["Магика", None, None, None, "-1"]]),
               ("Второй", [["Наименование"], ["ТВ7"]])],
    "header_only": [("Лист1", [["Наименование", "№ прибора"]])],
}


def convert(work, name):
    source = os.path.join(HERE, name + ".fods")
    subprocess.run(["soffice", "--headless", "-env:UserInstallation=file://" + os.path.join(work, "profile"),
                    "--convert-to", "xml:MS Excel 2003 XML", "--outdir", work, source],
                   check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(work, name + ".xml"), "rb") as f:
        data = f.read()
    with open(os.path.join(HERE, name + ".xml"), "wb") as f:
        f.write(data)
    subprocess.run(["xmllint", "--noout", os.path.join(HERE, name + ".xml")], check=True)
    return data


def hand_made(one_device):
    """Variants derived by hand from the converted one_device.xml."""
    text = one_device.decode("utf-8")
    variants = {
        # Rich text inside Data: the text split by child elements is joined.
        "hand_rich_text": text.replace('<Data ss:Type="String">ВКТ-7</Data>',
                                       '<ss:Data ss:Type="String" xmlns="http://www.w3.org/TR/REC-html40">'
                                       '<Font>ВКТ</Font>-<B>7</B></ss:Data>'),
        # A cell comment after the cell's own Data: the comment's Data is the last one and wins.
        "hand_comment": text.replace('<Data ss:Type="String">12345</Data>',
                                     '<Data ss:Type="String">12345</Data><Comment ss:Author="Тест">'
                                     '<ss:Data xmlns="http://www.w3.org/TR/REC-html40"><Font>из </Font>'
                                     '<Font>примечания</Font></ss:Data></Comment>'),
        "hand_index_zero": text.replace("<Cell", '<Cell ss:Index="0"', 1),
        "hand_index_huge": text.replace("<Cell", '<Cell ss:Index="4000000000"', 1),
        "hand_no_worksheet": text.replace("<ss:Worksheet ", "<ss:Sheet ").replace("</ss:Worksheet>", "</ss:Sheet>"),
        "hand_empty": "",
    }
    for name, body in variants.items():
        assert body != text or name == "hand_empty", name
        with open(os.path.join(HERE, name + ".xml"), "w", encoding="utf-8") as f:
            f.write(body)


def main():
    for name, sheets in SOURCES.items():
        with open(os.path.join(HERE, name + ".fods"), "w", encoding="utf-8") as f:
            f.write(fods(sheets))
    with tempfile.TemporaryDirectory() as work:
        converted = {name: convert(work, name) for name in SOURCES}
    hand_made(converted["one_device"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
