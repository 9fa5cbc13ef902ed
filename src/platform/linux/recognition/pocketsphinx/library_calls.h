/* The library calls of the decoder that may allocate, each made inside a C function that the
 * library's failed allocation jumps back to (sphinxbase's ckd_set_jump), so that it returns
 * TAVREL_SPHINX_OUT_OF_MEMORY instead of ending the process. Only C frames lie between the jump
 * target and the library; the C++ side (library.h) holds the lock that the library's single
 * process-wide jump target needs.
 *
 * With `guarded` 0 the call is made as it is, with no jump target: a failed allocation then ends
 * the process, as the library does by itself. */
#ifndef TAVREL_SPHINX_LIBRARY_CALLS_H
#define TAVREL_SPHINX_LIBRARY_CALLS_H

#include <pocketsphinx.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { TAVREL_SPHINX_RETURNED = 0, TAVREL_SPHINX_OUT_OF_MEMORY = 1 };

/* Each stores what the library call returned in *result and returns TAVREL_SPHINX_RETURNED, or
 * returns TAVREL_SPHINX_OUT_OF_MEMORY with *result untouched. */
int tavrel_sphinx_parse_arguments(int guarded, int argc, char** argv, cmd_ln_t** result);
int tavrel_sphinx_init(int guarded, cmd_ln_t* config, ps_decoder_t** result);
int tavrel_sphinx_reinit(int guarded, ps_decoder_t* decoder, cmd_ln_t* config, int* result);
int tavrel_sphinx_free(int guarded, ps_decoder_t* decoder, int* result);
int tavrel_sphinx_start_stream(int guarded, ps_decoder_t* decoder, int* result);
int tavrel_sphinx_start_utt(int guarded, ps_decoder_t* decoder, int* result);
int tavrel_sphinx_process_raw(int guarded, ps_decoder_t* decoder, const short* samples,
                              size_t count, int* result);
int tavrel_sphinx_end_utt(int guarded, ps_decoder_t* decoder, int* result);
int tavrel_sphinx_get_hyp(int guarded, ps_decoder_t* decoder, const char** result);
/* The n-best list over the last utterance's lattice: the iterator at its first hypothesis (null
 * for none), the next one (null, and the iterator freed, after the last), and the text and path
 * score of the one it is at. */
int tavrel_sphinx_nbest(int guarded, ps_decoder_t* decoder, ps_nbest_t** result);
int tavrel_sphinx_nbest_next(int guarded, ps_nbest_t* nbest, ps_nbest_t** result);
int tavrel_sphinx_nbest_hyp(int guarded, ps_nbest_t* nbest, const char** result, int* score);
/* The best hypothesis with its path score in *score. */
int tavrel_sphinx_get_hyp_score(int guarded, ps_decoder_t* decoder, const char** result,
                                int* score);
/* A further search of the decoder: a phone loop over the phone language model at `path`, or a
 * word search over the n-gram model at `path`, under `name`. */
int tavrel_sphinx_set_allphone_file(int guarded, ps_decoder_t* decoder, const char* name,
                                    const char* path, int* result);
/* The posterior probability of the best hypothesis, from the lattice. */
int tavrel_sphinx_get_prob(int guarded, ps_decoder_t* decoder, int* result);
int tavrel_sphinx_set_lm_file(int guarded, ps_decoder_t* decoder, const char* name,
                              const char* path, int* result);
/* The count of phones in the dictionary's first pronunciation of `word`; 0 for a word it lacks. */
int tavrel_sphinx_word_phones(int guarded, ps_decoder_t* decoder, const char* word, int* result);

#ifdef __cplusplus
}
#endif

#endif
