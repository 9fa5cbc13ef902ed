// The neural model's text as the lighting vocabulary's spoken words: the model writes what it
// hears as formatted text ("Go to Q7.", "Channels 10 through 20 at 40%."), the recogniser's
// hypotheses are lower-case spoken words ("go to cue seven", "channels ten through twenty at forty
// percent"), the form the other engine gives, which the written form (written_form.h) then turns
// into what the host reads. Plain text in, plain text out; it knows nothing of the model.
//
// - Letters are lower-cased; punctuation goes (a full stop, commas, quotes, "?" "!" ";" ":"
//   brackets), an apostrophe inside a word stays ("don't"); a hyphen parts words
//   ("follow-spot"), but between two numbers it is "through" ("10-20"); "&" is "and".
// - Numbers become words that the written form reads back as the same number: "3" three, "113"
//   one hundred and thirteen, "1,000" one thousand, "14.5" fourteen point five, "0.5" point five,
//   "40%" forty percent, "3rd" third; "100 and 13" (a hundred and a number below one hundred that
//   the model wrote apart) is one number, one hundred and thirteen.
// - Letters and digits run together are parted: "Q7" cue seven, "sub13" sub thirteen.
// - One spelling for each word, as the lighting model's words have it: "Q", "queue" and "que"
//   cue, "center" centre, "color" colour, "gray" grey, "thru" through, "goto" go to, "ok" okay,
//   "alright" all right, "per cent" percent, and the closed compounds of lighting ("back light"
//   backlight, "side lights" sidelights, "black out" blackout, "stand by" standby, ...).
#pragma once

#include <string>
#include <string_view>

namespace tavrel::transcriber::linux_backend {

std::string spokenWords(std::string_view text);

// The words up to a loop of the decoder: at the first run of two or more words that follows
// itself at once, or one word said three times in a row, one copy is kept and the rest dropped
// ("channel three channel three channel three" is "channel three"). Words are separated by
// single spaces in and out.
std::string cutRepeat(std::string_view words);

}  // namespace tavrel::transcriber::linux_backend
