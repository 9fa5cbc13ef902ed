"""Compile check of the macOS backend on a machine without Apple's SDK.

Every Objective-C++ (.mm) and C++ (.cpp) source of the Apple backend and of the macOS programs'
entry points is compiled with clang in syntax-only mode against the declaration headers in
tests/apple/include, once under each BOOL model (arm64: bool, x86_64: signed char) and once for
each SDK the build supports (the declarations follow the SDK version they are told, as the SDK's
own headers name it in __MAC_OS_X_VERSION_MAX_ALLOWED), with the project's warnings as errors.

The compiler targets macOS with the programs' deployment target (12.0), so that the availability
marks of the declarations count: a call newer than the target outside an @available check is an
error, as are the nullability warnings (a nil or a possibly-nil value where non-null is required).
Apple's C library headers are not here, and the sources need only the C and C++ standard
libraries from it: the host's own are used in their place. They are x86_64 headers, so both BOOL
models are compiled for the x86_64 target; the model alone picks the BOOL type.

The portable sources that the macOS build compiles as well, the core and the tests it builds,
are compiled once each as C++ for the same target, against the same declarations and the host's
library headers, with Linux-only constants taken away first (linux_only_names.h), so that a
source which would not build against macOS's C library, or on macOS at all, fails here.

Before the sources, a table of small snippets confirms that the check itself bites: each must
compile or fail under each model exactly as listed, so a check that silently lost ARC, a BOOL
model, the availability or nullability checks or the project warnings would show here first.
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

# The SDKs the sources build with: 12.0 (Xcode 13) and 11.3 (Xcode 12.5), whose CoreAudio
# headers name the main element differently.
SDKS = {
    "12.0": "120000",
    "11.3": "110300",
}
DEFAULT_SDK = "12.0"

DEPLOYMENT_TARGET = "12.0"
TARGET = "x86_64-apple-macos"

OBJCXX_FLAGS = ["-x", "objective-c++", "-fobjc-arc", "-fblocks", "-fobjc-exceptions",
                f"-fobjc-runtime=macosx-{DEPLOYMENT_TARGET}"]
CXX_FLAGS = ["-x", "c++"]

# The SDK's rules that a real build enforces and the declarations carry: availability against the
# deployment target and nullability.
STRICT_FLAGS = ["-Werror=unguarded-availability-new", "-Werror=unguarded-availability",
                "-Wnullability", "-Wnullability-completeness", "-Wnullable-to-nonnull-conversion",
                "-Wnonnull"]

# Targeting macOS, clang names two glibc macros as nullability keywords and no longer asks the
# host's C library for its GNU declarations, which its C++ library needs.
HOST_LIBRARY_FLAGS = ["-U__nonnull", "-U__nullable", "-D_GNU_SOURCE"]

PRELUDE = """#import <AVFoundation/AVFoundation.h>
#import <CoreAudio/CoreAudio.h>
#import <CoreFoundation/CoreFoundation.h>
#import <Foundation/Foundation.h>
#import <Speech/Speech.h>
API_AVAILABLE(macos(13.0)) void callFromMacOS13(void);
void probe(AVAudioEngine* engine, CFStringRef text, SFSpeechRecognizerAuthorizationStatus status);
void probe(AVAudioEngine* engine, CFStringRef text, SFSpeechRecognizerAuthorizationStatus status) {
  (void)engine; (void)text; (void)status;
"""

BOTH_FAIL = {"arm64": False, "x86_64": False}
BOTH_COMPILE = {"arm64": True, "x86_64": True}

# name, body inside probe(), outcome per model (True: compiles), text the failure must show, and
# optionally the deployment target to compile for and the SDK to compile against.
SNIPPETS = [
    ("a block typed with BOOL is accepted",
     "[AVCaptureDevice requestAccessForMediaType:AVMediaTypeAudio\n"
     "  completionHandler:^(BOOL granted) { (void)granted; }];",
     {"arm64": True, "x86_64": True}, None),
    ("a block typed with bool fails where BOOL is signed char",
     "[AVCaptureDevice requestAccessForMediaType:AVMediaTypeAudio\n"
     "  completionHandler:^(bool granted) { (void)granted; }];",
     {"arm64": True, "x86_64": False}, "(^ _Nonnull)(BOOL)"),
    ("a block typed with signed char fails where BOOL is bool",
     "[AVCaptureDevice requestAccessForMediaType:AVMediaTypeAudio\n"
     "  completionHandler:^(signed char granted) { (void)granted; }];",
     {"arm64": False, "x86_64": True}, "(^ _Nonnull)(BOOL)"),
    ("ARC rejects an unbridged cast to an object pointer",
     "void* raw = nullptr; NSString* s = static_cast<NSString*>(raw); (void)s;",
     {"arm64": False, "x86_64": False}, "bridged cast"),
    ("a call no SDK has is rejected",
     "[engine startRecordingFromEveryInput];",
     BOTH_FAIL, "declares the selector 'startRecordingFromEveryInput'"),
    ("the project's warnings are errors here",
     "long value = (long)status; (void)value;",
     BOTH_FAIL, "-Werror,-Wold-style-cast"),
    ("nil passed to a non-null parameter is rejected",
     "[[[SFSpeechAudioBufferRecognitionRequest alloc] init] appendAudioPCMBuffer:nil];",
     BOTH_FAIL, "null passed to a callee that requires a non-null argument"),
    ("a possibly-nil value passed where non-null is required is rejected",
     "NSLocale* locale = [[NSLocale alloc]\n"
     "  initWithLocaleIdentifier:[[NSString alloc] initWithUTF8String:\"en_GB\"]];\n"
     "(void)locale;",
     BOTH_FAIL, "nullable pointer"),
    ("a call newer than the deployment target without a guard is rejected",
     "callFromMacOS13();",
     BOTH_FAIL, "'callFromMacOS13' is only available on macOS 13.0 or newer"),
    ("a call newer than the deployment target inside @available is accepted",
     "if (@available(macOS 13.0, *)) { callFromMacOS13(); }",
     BOTH_COMPILE, None),
    ("the declarations carry their versions: Speech under a 10.14 target is rejected",
     "[SFSpeechRecognizer requestAuthorization:^(SFSpeechRecognizerAuthorizationStatus s) {\n"
     "  (void)s; }];",
     BOTH_FAIL, "'SFSpeechRecognizer' is only available on macOS 10.15 or newer", "10.14"),
    ("a capture device cannot be made with init",
     "AVCaptureDevice* device = [[AVCaptureDevice alloc] init]; (void)device;",
     BOTH_FAIL, "'init' is unavailable"),
    ("an input node cannot be made with new",
     "AVAudioInputNode* node = [AVAudioInputNode new]; (void)node;",
     BOTH_FAIL, "'new' is unavailable"),
    ("the main queue is a dispatch queue",
     "dispatch_queue_t queue = dispatch_get_main_queue(); (void)queue;",
     BOTH_COMPILE, None),
    ("a global queue is not the main queue",
     "dispatch_queue_main_t queue = dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0);\n"
     "(void)queue;",
     BOTH_FAIL, "dispatch_queue_global_t"),
    ("the 12.0 SDK names the main element kAudioObjectPropertyElementMain",
     "UInt32 element = kAudioObjectPropertyElementMain; (void)element;",
     BOTH_COMPILE, None, DEPLOYMENT_TARGET, "12.0"),
    ("the 12.0 SDK deprecates kAudioObjectPropertyElementMaster",
     "UInt32 element = kAudioObjectPropertyElementMaster; (void)element;",
     BOTH_FAIL, "'kAudioObjectPropertyElementMaster' is deprecated", DEPLOYMENT_TARGET, "12.0"),
    ("the 11.3 SDK has no kAudioObjectPropertyElementMain",
     "UInt32 element = kAudioObjectPropertyElementMain; (void)element;",
     BOTH_FAIL, "undeclared identifier 'kAudioObjectPropertyElementMain'", DEPLOYMENT_TARGET,
     "11.3"),
    ("the 11.3 SDK names the main element kAudioObjectPropertyElementMaster",
     "UInt32 element = kAudioObjectPropertyElementMaster; (void)element;",
     BOTH_COMPILE, None, DEPLOYMENT_TARGET, "11.3"),
]


def host_include_dirs(compiler):
    """The host compiler's own include folders for C++, in its search order."""
    result = subprocess.run([compiler, "-E", "-x", "c++", "-v", "-"], input="",
                            capture_output=True, text=True)
    lines = result.stderr.splitlines()
    try:
        first = lines.index("#include <...> search starts here:") + 1
        last = lines.index("End of search list.")
    except ValueError:
        return []
    return [line.strip() for line in lines[first:last]]


def compile_one(args, source, language_flags, model, deployment_target=DEPLOYMENT_TARGET,
                sdk=DEFAULT_SDK):
    command = [args.compiler, "-fsyntax-only", f"--target={TARGET}{deployment_target}",
               *language_flags, "-std=c++20", "-Werror", *args.warning, *STRICT_FLAGS,
               MODELS[model], f"-DTAVREL_APPLE_SDK_VERSION={SDKS[sdk]}", "-nostdinc", "-nostdinc++", *HOST_LIBRARY_FLAGS,
               "-isystem", args.declarations]
    for include in args.include:
        command += ["-I", include]
    for include in args.system_include:
        command += ["-isystem", include]
    for include in args.host_include_dirs:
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
        for index, (name, body, expected, failure_text, *options) in enumerate(SNIPPETS):
            path = pathlib.Path(folder) / f"snippet_{index}.mm"
            path.write_text(PRELUDE + body + "\n}\n")
            deployment_target, sdk = (options + [DEPLOYMENT_TARGET, DEFAULT_SDK][len(options):])
            for model, should_compile in expected.items():
                cases.append((name, model, should_compile, failure_text, path,
                              deployment_target, sdk))
        results = run_all(args, [(path, OBJCXX_FLAGS, model, deployment_target, sdk)
                                 for _, model, _, _, path, deployment_target, sdk in cases])
        for (name, model, should_compile, failure_text, *_), (compiled, errors, _) in zip(
                cases, results):
            wrong_reason = not compiled and failure_text is not None and failure_text not in errors
            if compiled != should_compile or wrong_reason:
                failures += 1
                verdict = "compiled" if compiled else "failed"
                print(f"FAIL snippet [{model}] {name}: {verdict}\n{errors}")
            else:
                print(f"ok   snippet [{model}] {name}")
    return failures


def check_portable_sources(args):
    """The core and the tests the macOS build compiles; first a use of a Linux-only constant,
    which must fail."""
    if not args.portable_source:
        return 0
    failures = 0
    forced = ["-include", args.linux_only_names]
    with tempfile.TemporaryDirectory() as folder:
        probe = pathlib.Path(folder) / "linux_only.cpp"
        probe.write_text("#include <fcntl.h>\nint shrink(int fd) { return ::fcntl(fd, F_SETPIPE_SZ, 4096); }\n")
        compiled, errors, _ = compile_one(args, probe, forced + CXX_FLAGS, "x86_64")
        if compiled or "undeclared identifier 'F_SETPIPE_SZ'" not in errors:
            failures += 1
            print(f"FAIL snippet a Linux-only constant is rejected: {'compiled' if compiled else errors}")
        else:
            print("ok   snippet a Linux-only constant is rejected")
    sources = sorted(set(args.portable_source))
    jobs = [(pathlib.Path(source), forced + CXX_FLAGS, "x86_64") for source in sources]
    return failures + report(run_all(args, jobs),
                             [f"[portable] {source}" for source in sources])


def report(results, labels):
    """One line for each compile, with the command and the compiler's errors under a failure;
    the number of failures."""
    failures = 0
    for label, (compiled, errors, command) in zip(labels, results):
        print(f"{'ok  ' if compiled else 'FAIL'} {label}")
        if not compiled:
            failures += 1
            print(" ".join(command))
            print(errors)
    return failures


def apple_sources(paths):
    """The .mm and .cpp files named: a folder stands for every one below it."""
    found = set()
    for path in map(pathlib.Path, paths):
        if path.is_dir():
            found.update(p for p in path.rglob("*") if p.suffix in (".mm", ".cpp"))
        elif path.suffix in (".mm", ".cpp"):
            found.add(path)
    return sorted(found)


def check_sources(args):
    sources = apple_sources(args.sources)
    if not sources:
        print(f"FAIL no Apple sources found under {' '.join(args.sources)}")
        return 1
    root = pathlib.Path(os.path.commonpath([str(s.parent) for s in sources]))
    jobs = [(source, OBJCXX_FLAGS if source.suffix == ".mm" else CXX_FLAGS, model,
             DEPLOYMENT_TARGET, sdk)
            for source in sources for model in MODELS for sdk in SDKS]
    return report(run_all(args, jobs), [f"[{model}, SDK {sdk}] {source.relative_to(root)}"
                                        for source, _, model, _, sdk in jobs])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--compiler", required=True)
    parser.add_argument("--declarations", required=True)
    parser.add_argument("--sources", action="append", required=True,
                        help="a source file, or a folder whose sources are all checked")
    parser.add_argument("--include", action="append", default=[])
    parser.add_argument("--system-include", action="append", default=[])
    parser.add_argument("--warning", action="append", default=[])
    parser.add_argument("--portable-source", action="append", default=[])
    parser.add_argument("--linux-only-names", default=str(pathlib.Path(__file__).parent
                                                          / "linux_only_names.h"))
    args = parser.parse_args()
    if not args.compiler:
        print("apple-syntax: skipped, no clang++ on this machine")
        return 77
    args.host_include_dirs = host_include_dirs(args.compiler)
    if not args.host_include_dirs:
        print("FAIL the compiler did not list its include folders")
        return 1
    failures = check_snippets(args) + check_sources(args) + check_portable_sources(args)
    print("apple-syntax:", "passed" if failures == 0 else f"{failures} failure(s)")
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
