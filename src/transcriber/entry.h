// The process entry of speech-transcriber, shared by every platform's main().
#pragma once

#include <cstdio>
#include <memory>

#include "event_stream.h"
#include "platform.h"
#include "speech_session.h"

namespace tavrel::transcriber {

// The one session of the process. Written once by runSpeechTranscriber before anything else runs;
// afterwards read only on the main thread, by the stop hand-off and the last resort.
extern std::shared_ptr<SpeechSession> session;

// Reads one line from the stream and throws it away character by character, so that an endless
// line cannot grow memory. Returns at the line end, at the end of input, or on a read error. A
// non-blocking descriptor with nothing to read yet is waited on until it has (poll), never taken
// for the end, and its flags are left alone; a read that a signal interrupts is made again.
void discardOneLine(std::FILE* input);

// Creates the session, starts it, starts the stop watcher on the background queue and runs the
// main loop. On a real platform it never returns: the process ends inside the session's finish.
//
// The last resort: when memory or a thread cannot be had on the main thread (in start-up, in
// posted work or in a timer), the run still ends as every run does, with an "error" Event (unless
// the session had already written its outcome), "ended" and exit status 0. Events go to
// `eventFd`.
void runSpeechTranscriber(platform::Platform& platform, std::FILE* stopInput = stdin,
                          int eventFd = kStandardOutput);

}  // namespace tavrel::transcriber
