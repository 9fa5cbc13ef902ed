"""Generates the macOS build of the project with a stand-in toolchain and reads the lines that
the Apple build would compile and link the programs with.

Only generation runs: no Apple compiler or linker is here. What the lines must show for each
program: both architectures, macOS 12.0 as the oldest system, its frameworks, ARC for the
Objective-C++ sources (its own and those of the libraries it links), warnings as errors but for
deprecations (a newer SDK may deprecate what the sources call), and for speech-transcriber alone
the property list embedded in the __info_plist section of the __TEXT segment, where the embedded
file is the one the build generated and passes the property list checks. Every static library
on a program's link line must be built for both architectures and for macOS 12.0 too, or the
universal link fails: the libraries are read from the link line itself and found among the
build's targets, so one that is added later is checked as well. Generated once more with a
sanitizer, every compile line, the Objective-C++ ones included, must carry it.
"""

import argparse
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from check_info_plist import plist_problems  # noqa: E402

# program, frameworks it links, whether it embeds the property list, Objective-C++ sources
PROGRAMS = [
    ("speech-transcriber", ["Speech", "AVFoundation", "AVFAudio", "CoreFoundation", "Foundation"],
     True, True),
    ("audio-input-list", ["CoreAudio", "CoreFoundation"], False, False),
]
UNIVERSAL = ["-arch arm64", "-arch x86_64"]
MINIMUM = "-mmacosx-version-min=12.0"
WARNINGS = ["-Werror", "-Wno-error=deprecated-declarations"]


def target_dir(build, target):
    found = list(build.rglob(f"CMakeFiles/{target}.dir"))
    return found[0] if len(found) == 1 else None


def flags_of(folder):
    text = (folder / "flags.make").read_text()
    return {m.group(1): m.group(2) for m in re.finditer(r"^(\w+_FLAGS) = (.*)$", text, re.M)}


def static_libraries(words):
    """The targets of the static libraries on a link line, by their file names (libNAME.a)."""
    return [re.fullmatch(r"lib(.+)\.a", pathlib.Path(w).name).group(1) for w in words
            if re.fullmatch(r"lib.+\.a", pathlib.Path(w).name)]


def check_program(build, extra_flags, name, frameworks, embeds, objcxx):
    folder = target_dir(build, name)
    if folder is None:
        return [f"{name}: no target in the generated build"]
    problems = []
    link = (folder / "link.txt").read_text()
    words = shlex.split(link)
    libraries = static_libraries(words)
    if not libraries:
        problems.append(f"{name}: no static library on the link line: {link}")
    for library in libraries:
        problems += [f"{name} links {p}" for p in check_library(build, extra_flags, library)]
    for wanted in UNIVERSAL + [MINIMUM]:
        if wanted not in link:
            problems.append(f"{name}: link line lacks {wanted}")
    for framework in frameworks:
        if f"-framework {framework}" not in link:
            problems.append(f"{name}: link line lacks the {framework} framework")
    embeds_found = [w for w in words if "__info_plist" in w]
    if not embeds:
        if embeds_found:
            problems.append(f"{name}: embeds a property list it should not: {embeds_found}")
    elif len(embeds_found) != 1 or not embeds_found[0].startswith(
            "-Wl,-sectcreate,__TEXT,__info_plist,"):
        problems.append(f"{name}: link line does not embed one property list: {embeds_found}")
    else:
        plist = pathlib.Path(embeds_found[0].split(",", 4)[4])
        if not plist.is_absolute():
            plist = folder.parent.parent / plist
        if not plist.is_file():
            problems.append(f"{name}: embedded property list {plist} was not generated")
        else:
            problems += [f"{name}: embedded {p}" for p in plist_problems(plist.read_bytes())]
    flags = flags_of(folder)
    language = "OBJCXX_FLAGS" if objcxx else "CXX_FLAGS"
    compile_flags = flags.get(language, "")
    for wanted in UNIVERSAL + [MINIMUM] + WARNINGS + extra_flags + (["-fobjc-arc"] if objcxx else []):
        if wanted not in compile_flags:
            problems.append(f"{name}: {language} lacks {wanted}")
    return problems


def check_library(build, extra_flags, name):
    """What a static library's compile lines lack, for each language it compiles."""
    folder = target_dir(build, name)
    if folder is None:
        return [f"{name}: not a target of the generated build, its architectures unknown"]
    flags = flags_of(folder)
    if not flags:
        return [f"{name}: no compile flags in the generated build"]
    wanted = UNIVERSAL + [MINIMUM] + WARNINGS + extra_flags
    # Objective-C++ in a library is built with ARC as well, as the program's own is.
    return [f"{name}: {language} lack {w}" for language, line in sorted(flags.items())
            for w in wanted + (["-fobjc-arc"] if language == "OBJCXX_FLAGS" else [])
            if w not in line]


# name, extra configure options, flags every compile line must then carry as well
CONFIGURATIONS = [
    ("plain", [], []),
    ("thread-sanitizer", ["-DTAVREL_SANITIZE=thread"], ["-fsanitize=thread"]),
]


def generate(args, folder, options):
    shutil.rmtree(folder, ignore_errors=True)
    environment = dict(os.environ, TAVREL_PROBE_CC=args.cc, TAVREL_PROBE_CXX=args.cxx)
    return subprocess.run(
        [args.cmake, "-S", str(args.source), "-B", str(folder), "-G", "Unix Makefiles",
         f"-DCMAKE_TOOLCHAIN_FILE={args.toolchain}", "-DTAVREL_BUILD_TESTS=OFF",
         "-DTAVREL_BUILD_BENCHMARKS=OFF", "-DTAVREL_WERROR=ON", "-DCMAKE_BUILD_TYPE=Release",
         *options],
        capture_output=True, text=True, env=environment)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--source", required=True, type=pathlib.Path)
    parser.add_argument("--build", required=True, type=pathlib.Path)
    parser.add_argument("--toolchain", required=True)
    parser.add_argument("--cc", default="")
    parser.add_argument("--cxx", default="")
    args = parser.parse_args()
    if not args.cc or not args.cxx:
        print("apple-link-line: skipped, no clang on this machine")
        return 77

    problems = []
    for name, options, extra_flags in CONFIGURATIONS:
        folder = args.build / name
        configure = generate(args, folder, options)
        if configure.returncode != 0:
            problems.append(f"[{name}] the macOS build could not be generated:\n"
                            f"{configure.stdout[-4000:]}{configure.stderr[-4000:]}")
            continue
        for program in PROGRAMS:
            problems += [f"[{name}] {p}" for p in check_program(folder, extra_flags, *program)]
    for problem in problems:
        print("FAIL", problem)
    print("apple-link-line:", "passed" if not problems else f"{len(problems)} failure(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
