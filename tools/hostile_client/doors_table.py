"""What the load check of the doors (doors.py) reads from docs/architecture.md, so that no bound
is typed twice: the table of doors (each door's kind, what it grows with and its bound), the
table of the kinds' figures for a round (what one round of the check may make the server hold,
in terms of its connections, its owners and the cursor's batch of the door's data), and from the
table of bounds the list answers' places and batch and the operation deadline."""

import ast
import operator
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHITECTURE = os.path.join(ROOT, "docs", "architecture.md")
METHODS = ("GET", "POST", "PUT", "PATCH", "DELETE", "live")
# What each kind of data a door grows with is stored in: the collection whose batch a cursor reads.
COLLECTIONS = {"devices": "devices", "facilities": "facilities", "readings": "readings",
               "corrections": "reading_overrides", "rules": "schedules", "accounts": "users", "roles": "roles",
               "journal entries": "event_logs", "exchange logs": "protocol_logs", "a walk's records": "readings"}


def _rows(lines):
    """The cells of each table row of `lines`, the separator rows left out."""
    for line in lines:
        if line.startswith("|") and not line.startswith("|---"):
            yield [cell.strip() for cell in line.strip().strip("|").split("|")]


class Table:
    """The doors, the kinds' figures and the bounds' numbers of one docs/architecture.md."""

    def __init__(self, path=ARCHITECTURE):
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.doors, self.figures, bounds = [], {}, {}
        for cells in _rows(lines):
            name = re.fullmatch(r"`([^`]+)`", cells[0])
            if name and name.group(1).split()[0] in METHODS and len(cells) == 4:
                self.doors.append({"name": name.group(1), "kind": cells[1], "grows": cells[2], "bound": cells[3]})
            elif len(cells) == 3 and re.fullmatch(r"\*\*[a-z]+\*\*", cells[0]):
                self.figures[cells[0].strip("*")] = cells[1].strip("`")
            elif len(cells) == 6:
                bounds[cells[0]] = cells
        listed = bounds["list answers"]
        places = re.search(r"(\d+) at once, (\d+) waiting", listed[2])
        self.list_places, self.list_waiting = int(places.group(1)), int(places.group(2))
        self.batch_documents = int(re.search(r"up to (\d+) documents", listed[1]).group(1))
        self.page_kib = int(re.search(r"(\d+) KiB a page", listed[1]).group(1))
        self.deadline_s = float(re.search(r"the operation deadline, (\d+) s", bounds["database work"][1]).group(1))
        self.slack_mib = float(re.search(r"plus (\d+) MiB", "\n".join(lines[self._figures_at(lines):])).group(1))

    @staticmethod
    def _figures_at(lines):
        return next(i for i, line in enumerate(lines) if line.startswith("| kind | what one round"))

    def kind_of(self, door):
        """The kind whose figure bounds `door`'s round: "body ×7" is a body."""
        return door["kind"].split()[0]

    def bound_mib(self, door, connections, owners, batch_mib):
        """What one round of `door` over `connections` connections from `owners` owners may make the
        server hold, in MiB, the check's allowance left out; a live command adds its live connections."""
        names = {"connections": connections, "owners": owners, "batch": batch_mib}
        total = evaluate(self.figures[self.kind_of(door)], names)
        if door["name"].startswith("live "):
            total += evaluate(self.figures["live"], names)
        return total


_OPERATORS = {ast.Add: operator.add, ast.Sub: operator.sub, ast.Mult: operator.mul, ast.Div: operator.truediv}


def evaluate(figure, names):
    """The MiB of a figure such as "owners × 4 × (4 MiB + 256 KiB + 2 × batch)": numbers (with
    thousands' commas), MiB and KiB, the names given, + - × /, brackets and min(a, b)."""
    text = re.sub(r"(?<=\d),(?=\d{3})", "", figure.replace("×", "*"))
    text = re.sub(r"(\d+(?:\.\d+)?) MiB", r"(\1)", text)
    text = re.sub(r"(\d+(?:\.\d+)?) KiB", r"(\1/1024)", text)
    return _value(ast.parse(text, mode="eval").body, names)


def _value(node, names):
    if isinstance(node, ast.Constant) and isinstance(node.value, (int, float)):
        return float(node.value)
    if isinstance(node, ast.Name) and node.id in names:
        return float(names[node.id])
    if isinstance(node, ast.BinOp) and type(node.op) in _OPERATORS:
        return _OPERATORS[type(node.op)](_value(node.left, names), _value(node.right, names))
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id == "min":
        return min(_value(arg, names) for arg in node.args)
    raise ValueError(f"not a figure: {ast.dump(node)}")


def batch_mib(db, door, documents, page_kib):
    """The cursor's batch of what `door` grows with: the bytes of a page as stored, up to `documents`
    documents cut after the one that reaches `page_kib` KiB, of the first or the last by id or the
    first stored, whichever weigh more (a door that lists the newest first reads the last ones: the
    seed's copies come first, the records the server made itself last; the ids the server gives its
    own records, as the silent meters' empty readings, may sort before and after the seed's); 0 for
    a door that grows with nothing, or without a database to look at."""
    collection = COLLECTIONS.get(door["grows"])
    if db is None or collection is None:
        return 0.0
    import bson
    finds = [db[collection].find({}, batch_size=documents).sort("_id", order).limit(documents) for order in (1, -1)]
    finds.append(db[collection].find({}, batch_size=documents).limit(documents))
    return max(page_bytes((len(bson.encode(d)) for d in found), page_kib * 1024) for found in finds) / (1 << 20)


def page_bytes(sizes, most):
    """The bytes of a cursor's page of documents of `sizes`: cut after the one that reaches `most`."""
    total = 0
    for size in sizes:
        if total >= most:
            break
        total += size
    return total
