"""Every failure text of the transcriber is in the host's protocol's table of outcomes, spelt as
the program writes it, and the table names no text that the program never writes.

Hosts match on these texts; a text changed in the code and not in the document, or a row left
from a text that is gone, misleads every host developer who reads it.

  outcome_table_test.py MESSAGES_H HOST_PROTOCOL_MD
"""
import pathlib
import re
import sys
import unittest

MESSAGES_H, PROTOCOL_MD = sys.argv[1:3]
del sys.argv[1:3]


def program_texts(path):
    """The texts of messages.h; a text that ends in ": " is a prefix, followed by a description."""
    source = pathlib.Path(path).read_text(encoding="utf-8")
    found = {}
    declaration = r"inline constexpr (?:const )?char\*? (k\w+)(?:\[\])? =\s*((?:\"[^\"]*\"\s*)+);"
    for name, body in re.findall(declaration, source):
        found[name] = "".join(re.findall(r"\"([^\"]*)\"", body))
    return found


def table_texts(path):
    """The quoted error texts of the outcome table; "*description*" stands for the description."""
    text = pathlib.Path(path).read_text(encoding="utf-8")
    table = text.split("## Every outcome", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in table.splitlines() if line.startswith("| error \"")]
    return {re.match(r"\| error \"([^\"]*)\"", row).group(1) for row in rows}


class OutcomeTable(unittest.TestCase):
    def test_the_table_and_the_program_name_the_same_texts(self):
        written = {text + "*description*" if text.endswith(": ") else text
                   for text in program_texts(MESSAGES_H).values()}
        documented = table_texts(PROTOCOL_MD)
        self.assertGreaterEqual(len(written), 10, "the texts of messages.h were not found")
        self.assertEqual(sorted(written - documented), [], "written but not in the table")
        self.assertEqual(sorted(documented - written), [], "in the table but never written")


if __name__ == "__main__":
    unittest.main()
