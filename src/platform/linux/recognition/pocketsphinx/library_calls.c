#include "library_calls.h"

#include <setjmp.h>
#include <sphinxbase/ckd_alloc.h>

/* The body of every call: the library's allocation failure is pointed at a jump target in this
 * frame for the length of the call, and the previous target put back on either way out. Nothing
 * that the jump would skip needs cleaning up: the frames in between are the library's own. */
#define TAVREL_GUARDED_CALL(call)       \
  jmp_buf target;                       \
  jmp_buf* volatile previous = 0;       \
  if (!guarded) {                       \
    call;                               \
    return TAVREL_SPHINX_RETURNED;      \
  }                                     \
  previous = ckd_set_jump(&target, 0);  \
  if (setjmp(target) != 0) {            \
    ckd_set_jump(previous, 0);          \
    return TAVREL_SPHINX_OUT_OF_MEMORY; \
  }                                     \
  call;                                 \
  ckd_set_jump(previous, 0);            \
  return TAVREL_SPHINX_RETURNED

int tavrel_sphinx_parse_arguments(int guarded, int argc, char** argv, cmd_ln_t** result) {
  TAVREL_GUARDED_CALL(*result = cmd_ln_parse_r(NULL, ps_args(), argc, argv, TRUE));
}

int tavrel_sphinx_init(int guarded, cmd_ln_t* config, ps_decoder_t** result) {
  TAVREL_GUARDED_CALL(*result = ps_init(config));
}

int tavrel_sphinx_reinit(int guarded, ps_decoder_t* decoder, cmd_ln_t* config, int* result) {
  TAVREL_GUARDED_CALL(*result = ps_reinit(decoder, config));
}

int tavrel_sphinx_free(int guarded, ps_decoder_t* decoder, int* result) {
  TAVREL_GUARDED_CALL(*result = ps_free(decoder));
}

int tavrel_sphinx_start_stream(int guarded, ps_decoder_t* decoder, int* result) {
  TAVREL_GUARDED_CALL(*result = ps_start_stream(decoder));
}

int tavrel_sphinx_start_utt(int guarded, ps_decoder_t* decoder, int* result) {
  TAVREL_GUARDED_CALL(*result = ps_start_utt(decoder));
}

int tavrel_sphinx_process_raw(int guarded, ps_decoder_t* decoder, const short* samples,
                              size_t count, int* result) {
  TAVREL_GUARDED_CALL(*result = ps_process_raw(decoder, samples, count, FALSE, FALSE));
}

int tavrel_sphinx_end_utt(int guarded, ps_decoder_t* decoder, int* result) {
  TAVREL_GUARDED_CALL(*result = ps_end_utt(decoder));
}

int tavrel_sphinx_get_hyp(int guarded, ps_decoder_t* decoder, const char** result) {
  TAVREL_GUARDED_CALL(*result = ps_get_hyp(decoder, NULL));
}

int tavrel_sphinx_nbest(int guarded, ps_decoder_t* decoder, ps_nbest_t** result) {
  TAVREL_GUARDED_CALL(*result = ps_nbest(decoder));
}

int tavrel_sphinx_nbest_next(int guarded, ps_nbest_t* nbest, ps_nbest_t** result) {
  TAVREL_GUARDED_CALL(*result = ps_nbest_next(nbest));
}

int tavrel_sphinx_nbest_hyp(int guarded, ps_nbest_t* nbest, const char** result, int* score) {
  TAVREL_GUARDED_CALL(*result = ps_nbest_hyp(nbest, score));
}

int tavrel_sphinx_get_hyp_score(int guarded, ps_decoder_t* decoder, const char** result,
                                int* score) {
  TAVREL_GUARDED_CALL(*result = ps_get_hyp(decoder, score));
}

int tavrel_sphinx_set_allphone_file(int guarded, ps_decoder_t* decoder, const char* name,
                                    const char* path, int* result) {
  TAVREL_GUARDED_CALL(*result = ps_set_allphone_file(decoder, name, path));
}

int tavrel_sphinx_set_lm_file(int guarded, ps_decoder_t* decoder, const char* name,
                              const char* path, int* result) {
  TAVREL_GUARDED_CALL(*result = ps_set_lm_file(decoder, name, path));
}

int tavrel_sphinx_get_prob(int guarded, ps_decoder_t* decoder, int* result) {
  TAVREL_GUARDED_CALL(*result = ps_get_prob(decoder));
}

static int word_phones(ps_decoder_t* decoder, const char* word) {
  char* pronunciation = ps_lookup_word(decoder, word);
  int phones = 0;
  const char* at;
  if (pronunciation == NULL) return 0;
  for (at = pronunciation; *at != '\0'; ++at) {
    if (*at != ' ' && (at == pronunciation || at[-1] == ' ')) ++phones;
  }
  ckd_free(pronunciation);
  return phones;
}

int tavrel_sphinx_word_phones(int guarded, ps_decoder_t* decoder, const char* word, int* result) {
  TAVREL_GUARDED_CALL(*result = word_phones(decoder, word));
}
