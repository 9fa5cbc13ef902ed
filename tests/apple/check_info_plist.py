"""Checks the property list that the build embeds in speech-transcriber, and how it is embedded.

The generated file must be a well-formed XML property list of version 1.0, in UTF-8, holding
exactly the seven keys below in this order with these values; the link options that the Apple
build puts on the program must place that very file in the __info_plist section of the __TEXT
segment, and the program must relink when it changes. The signing entitlements must grant audio
input. A table of damaged copies confirms that the checks reject what they should.
"""

import argparse
import pathlib
import plistlib
import re
import sys
import xml.etree.ElementTree as ElementTree

EXPECTED = [
    ("CFBundleDisplayName", "Tavrel"),
    ("CFBundleIdentifier", None),  # ours: reverse-DNS, ending in ".app.speech"
    ("CFBundleName", "Tavrel"),
    ("CFBundleVersion", "1"),
    ("CFBundleShortVersionString", "0.1.0"),
    ("NSMicrophoneUsageDescription",
     "Tavrel uses the microphone when you speak a lighting instruction."),
    ("NSSpeechRecognitionUsageDescription",
     "Tavrel converts spoken lighting instructions into text so it can apply them to the show."),
]

XML_DECLARATION = re.compile(rb'^<\?xml version="1\.0" encoding="UTF-8"\?>')
REVERSE_DNS = re.compile(r"^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$")


def plist_problems(data):
    """Everything wrong with the bytes as the embedded property list; empty when all is right."""
    if not XML_DECLARATION.match(data):
        return ["no XML 1.0 declaration with UTF-8 encoding at the start"]
    try:
        data.decode("utf-8")
        root = ElementTree.fromstring(data)
    except (UnicodeDecodeError, ElementTree.ParseError) as error:
        return [f"not well-formed: {error}"]
    problems = []
    if root.tag != "plist" or root.get("version") != "1.0":
        problems.append(f"root is <{root.tag} version={root.get('version')!r}>, not plist 1.0")
    if len(root) != 1 or root[0].tag != "dict":
        return problems + ["the plist does not hold exactly one dict"]
    entries = list(root[0])
    if len(entries) % 2 or any(e.tag != "key" for e in entries[0::2]) or any(
            e.tag != "string" for e in entries[1::2]):
        return problems + ["the dict is not a sequence of key/string pairs"]
    found = [(k.text or "", v.text or "") for k, v in zip(entries[0::2], entries[1::2])]
    keys = [key for key, _ in found]
    if keys != [key for key, _ in EXPECTED]:
        problems.append(f"keys {keys} differ from the expected order")
    for (key, value), (_, expected) in zip(found, EXPECTED):
        if key == "CFBundleIdentifier":
            if not (value.endswith(".app.speech") and REVERSE_DNS.match(value)):
                problems.append(f"identifier {value!r} is not reverse-DNS ending in .app.speech")
        elif expected is not None and value != expected:
            problems.append(f"{key} is {value!r}, expected {expected!r}")
    try:
        parsed = plistlib.loads(data, fmt=plistlib.FMT_XML)
        if list(parsed.items()) != found:
            problems.append("the property list reader sees other contents")
    except Exception as error:  # plistlib raises several types on bad input
        problems.append(f"the property list reader rejects it: {error}")
    return problems


def link_problems(plist, options, depends):
    problems = []
    wanted = f"-Wl,-sectcreate,__TEXT,__info_plist,{plist}"
    embeds = [o for o in options if "__info_plist" in o]
    if embeds != [wanted]:
        problems.append(f"link options {options} do not embed exactly {wanted}")
    if "," in str(plist):
        problems.append("the plist path holds a comma, which the linker option would split")
    if str(plist) not in depends:
        problems.append(f"the program does not relink when {plist} changes: {depends}")
    return problems


def entitlement_problems(data):
    try:
        entitlements = plistlib.loads(data, fmt=plistlib.FMT_XML)
    except Exception as error:
        return [f"entitlements unreadable: {error}"]
    if entitlements.get("com.apple.security.device.audio-input") is not True:
        return ["entitlements do not grant com.apple.security.device.audio-input"]
    return []


def swap_first_two_keys(text):
    pairs = re.findall(r"\t<key>.*?</key>\n\t<string>.*?</string>\n", text)
    return text.replace(pairs[0] + pairs[1], pairs[1] + pairs[0])


# name, damage done to the generated text
DAMAGED = [
    ("two keys swapped", swap_first_two_keys),
    ("version 0.9", lambda t: t.replace('<plist version="1.0">', '<plist version="0.9">')),
    ("a key left out", lambda t: re.sub(r"\t<key>CFBundleVersion</key>\n\t<string>.*?</string>\n",
                                        "", t)),
    ("a key added", lambda t: t.replace("</dict>",
                                        "\t<key>LSUIElement</key>\n\t<string>1</string>\n</dict>")),
    ("a value changed", lambda t: t.replace("<string>0.1.0</string>", "<string>0.1</string>")),
    ("an identifier of another kind",
     lambda t: re.sub(r"<string>[^<]*\.app\.speech</string>", "<string>org.tavrel.speech</string>",
                      t)),
    ("an unclosed element", lambda t: t.replace("</dict>", "")),
    ("another encoding declared", lambda t: t.replace('encoding="UTF-8"', 'encoding="ISO-8859-1"')),
    ("a value of another type", lambda t: t.replace("<string>1</string>", "<integer>1</integer>")),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plist", required=True, type=pathlib.Path)
    parser.add_argument("--link-options", required=True, type=pathlib.Path)
    parser.add_argument("--link-depends", required=True, type=pathlib.Path)
    parser.add_argument("--entitlements", required=True, type=pathlib.Path)
    args = parser.parse_args()

    data = args.plist.read_bytes()
    failures = [f"generated plist: {p}" for p in plist_problems(data)]
    options = args.link_options.read_text().split("\n")
    depends = args.link_depends.read_text().split("\n")
    failures += [f"link line: {p}" for p in link_problems(args.plist, options, depends)]
    failures += [f"entitlements: {p}" for p in entitlement_problems(args.entitlements.read_bytes())]

    text = data.decode("utf-8")
    for name, damage in DAMAGED:
        damaged = damage(text)
        if damaged == text:
            failures.append(f"damage '{name}' did not apply to the generated text")
        elif not plist_problems(damaged.encode("utf-8")):
            failures.append(f"damage '{name}' went unnoticed")

    for failure in failures:
        print("FAIL", failure)
    print("apple-info-plist:", "passed" if not failures else f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
