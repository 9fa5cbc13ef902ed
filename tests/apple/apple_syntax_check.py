"""Compile check of the macOS backend on a machine without Apple's SDK.

Every Objective-C++ (.mm) and C++ (.cpp) source of the Apple backend is compiled with clang in
syntax-only mode against the declaration headers in tests/apple/include, once under each BOOL
model (arm64: bool, x86_64: signed char), with the project's warnings as errors. The checks run on
the host target: Apple's C library headers are not here, and the sources need only the C++
standard library from it.

Before the sources, a table of small snippets confirms that the check itself bites: each must
compile or fail under each model exactly as listed, so a check that silently lost ARC, a BOOL
model or the project warnings would show here first.
"""

import argparse
import concurrent.futures
import os
import pathlib
import subprocess
import sys
import tempfile

MODELS = {
    "arm64": "-DTAVREL_APPLE_MODEL_ARM64",
    "x86_64": "-DTAVREL_APPLE_MODEL_X86_64",
}

OBJCXX_FLAGS = ["-x", "objective-c++", "-fobjc-arc", "-fblocks", "-fobjc-runtime=macosx-12.0"]
CXX_FLAGS = ["-x", "c++"]

PRELUDE = """#import <AVFoundation/AVFoundation.h>
#import <CoreFoundation/CoreFoundation.h>
#import <Foundation/Foundation.h>
#import <Speech/Speech.h>
void probe(AVAudioEngine* engine, CFStringRef text, SFSpeechRecognizerAuthorizationStatus status);
void probe(AVAudioEngine* engine, CFStringRef text, SFSpeechRecognizerAuthorizationStatus status) {
  (void)engine; (void)text; (void)status;
"""

# name, body inside probe(), outcome per model (True: compiles), text the failure must show.
SNIPPETS = [
    ("a block typed with BOOL is accepted",
     "[AVCaptureDevice requestAccessForMediaType:AVMediaTypeAudio\n"
     "  completionHandler:^(BOOL granted) { (void)granted; }];",
     {"arm64": True, "x86_64": True}, None),
    ("a block typed with bool fails where BOOL is signed char",
     "[AVCaptureDevice requestAccessForMediaType:AVMediaTypeAudio\n"
     "  completionHandler:^(bool granted) { (void)granted; }];",
     {"arm64": True, "x86_64": False}, "void (^)(BOOL)"),
    ("a block typed with signed char fails where BOOL is bool",
     "[AVCaptureDevice requestAccessForMediaType:AVMediaTypeAudio\n"
     "  completionHandler:^(signed char granted) { (void)granted; }];",
     {"arm64": False, "x86_64": True}, "void (^)(BOOL)"),
    ("ARC rejects an unbridged cast to an object pointer",
     "void* raw = nullptr; NSString* s = static_cast<NSString*>(raw); (void)s;",
     {"arm64": False, "x86_64": False}, "bridged cast"),
    ("a call the declarations do not hold is rejected",
     "[engine reset];",
     {"arm64": False, "x86_64": False}, "declares the selector 'reset'"),
    ("the project's warnings are errors here",
     "long value = (long)status; (void)value;",
     {"arm64": False, "x86_64": False}, "-Werror,-Wold-style-cast"),
]


def compile_one(args, source, language_flags, model):
    command = [args.compiler, "-fsyntax-only", *language_flags, "-std=c++20", "-Werror",
               *args.warning, MODELS[model], "-isystem", args.declarations]
    for include in args.include:
        command += ["-I", include]
    for include in args.system_include:
        command += ["-isystem", include]
    command.append(str(source))
    result = subprocess.run(command, capture_output=True, text=True)
    return result.returncode == 0, result.stderr, command


def run_all(args, jobs):
    """Compiles (source, language flags, model) jobs in parallel; results in the jobs' order."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        return list(pool.map(lambda job: compile_one(args, *job), jobs))


def check_snippets(args):
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        cases = []
        for index, (name, body, expected, failure_text) in enumerate(SNIPPETS):
            path = pathlib.Path(folder) / f"snippet_{index}.mm"
            path.write_text(PRELUDE + body + "\n}\n")
            for model, should_compile in expected.items():
                cases.append((name, model, should_compile, failure_text, path))
        results = run_all(args, [(path, OBJCXX_FLAGS, model) for _, model, _, _, path in cases])
        for (name, model, should_compile, failure_text, _), (compiled, errors, _) in zip(
                cases, results):
            wrong_reason = not compiled and failure_text is not None and failure_text not in errors
            if compiled != should_compile or wrong_reason:
                failures += 1
                verdict = "compiled" if compiled else "failed"
                print(f"FAIL snippet [{model}] {name}: {verdict}\n{errors}")
            else:
                print(f"ok   snippet [{model}] {name}")
    return failures


def check_sources(args):
    root = pathlib.Path(args.sources)
    sources = sorted(p for p in root.rglob("*") if p.suffix in (".mm", ".cpp"))
    if not sources:
        print(f"FAIL no Apple sources found under {root}")
        return 1
    jobs = [(source, OBJCXX_FLAGS if source.suffix == ".mm" else CXX_FLAGS, model)
            for source in sources for model in MODELS]
    failures = 0
    for (source, _, model), (compiled, errors, command) in zip(jobs, run_all(args, jobs)):
        print(f"{'ok  ' if compiled else 'FAIL'} [{model}] {source.relative_to(root)}")
        if not compiled:
            failures += 1
            print(" ".join(command))
            print(errors)
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--compiler", required=True)
    parser.add_argument("--declarations", required=True)
    parser.add_argument("--sources", required=True)
    parser.add_argument("--include", action="append", default=[])
    parser.add_argument("--system-include", action="append", default=[])
    parser.add_argument("--warning", action="append", default=[])
    args = parser.parse_args()
    if not args.compiler:
        print("apple-syntax: skipped, no clang++ on this machine")
        return 77
    failures = check_snippets(args) + check_sources(args)
    print("apple-syntax:", "passed" if failures == 0 else f"{failures} failure(s)")
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
