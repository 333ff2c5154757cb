/*
 * Mirrors in memory the structs that the recogniser library reads and returns, and names the
 * functions to look up in it. A caller fills an OfflineRecognizerConfig, creates a recogniser from
 * it and a stream from the recogniser, feeds samples to the stream, decodes it and fetches the
 * result. Result, stream and recogniser each go back through their own destroy function. No struct
 * has default member values, so a config must be value-initialised with {}, or the library would
 * read indeterminate values from members left unset.
 */
#pragma once

// Declarations of the parts of the sherpa-onnx C API that the engine uses.
// The prebuilt library ships no header, and it is opened with dlopen at the
// first model load, so these are only layouts and function-pointer types.
//
// The structs follow the library's c-api.h of release 1.13.4 member for
// member; release 2.0.x appends `ctc_fst_decoder_config` to the recogniser
// config. The library reads the config by offset, so every size and offset
// the engine relies on is pinned below: a layout mistake must fail the build,
// not hand the library garbage. Internal to core/parakeet.

#include <cstddef>
#include <cstdint>

namespace vantrel_subtitles::core::parakeet::sherpa_c {

// Two 4-byte members make 8 bytes, which is why model_config starts at offset 8 with no gap.
struct FeatureConfig {
    std::int32_t sample_rate;
    std::int32_t feature_dim;
};

// Like the other strings in these configs, these are plain pointers that own nothing; the caller
// must keep the text alive while the library reads it.
struct OfflineTransducerModelConfig {
    const char* encoder;
    const char* decoder;
    const char* joiner;
};

// One type serves for several model kinds, because only the layout matters to the library and each
// of these is a single 8-byte pointer.
struct OfflineSingleModelConfig {  // paraformer, nemo_ctc, tdnn, dolphin, ...
    const char* model;
};

// Four pointers and three 4-byte integers take 44 bytes; pointer alignment rounds that up to the
// 48 pinned below.
struct OfflineWhisperModelConfig {
    const char* encoder;
    const char* decoder;
    const char* language;
    const char* task;
    std::int32_t tail_paddings;
    std::int32_t enable_token_timestamps;
    std::int32_t enable_segment_timestamps;
};

// The lone integer is followed by 4 bytes of padding, so the struct takes 40 bytes.
struct OfflineCanaryModelConfig {
    const char* encoder;
    const char* decoder;
    const char* src_lang;
    const char* tgt_lang;
    std::int32_t use_pnc;
};

struct OfflineCohereTranscribeModelConfig {
    const char* encoder;
    const char* decoder;
    const char* language;
    std::int32_t use_punct;
    std::int32_t use_itn;
};

struct OfflineFireRedAsrModelConfig {
    const char* encoder;
    const char* decoder;
};

struct OfflineMoonshineModelConfig {
    const char* preprocessor;
    const char* encoder;
    const char* uncached_decoder;
    const char* cached_decoder;
    const char* merged_decoder;
};

// 12 bytes of members, padded to 16; this is the step from lm_config at 512 to decoding_method at
// 528.
struct OfflineLMConfig {
    const char* model;
    float scale;
};

struct OfflineSenseVoiceModelConfig {
    const char* model;
    const char* language;
    std::int32_t use_itn;
};

// Six pointers and four 4-byte numbers fill 64 bytes and `language` ends at 72. `itn` then needs 4
// bytes of padding after it so that `hotwords` starts at 80, for 88 in all. Reordering the members
// would shift these places.
struct OfflineFunASRNanoModelConfig {
    const char* encoder_adaptor;
    const char* llm;
    const char* embedding;
    const char* tokenizer;
    const char* system_prompt;
    const char* user_prompt;
    std::int32_t max_new_tokens;
    float temperature;
    float top_p;
    std::int32_t seed;
    const char* language;
    std::int32_t itn;
    const char* hotwords;
};

// The five 4-byte numbers end at byte 52, so 4 bytes of padding come before `hotwords` at 56.
struct OfflineQwen3ASRModelConfig {
    const char* conv_frontend;
    const char* encoder;
    const char* decoder;
    const char* tokenizer;
    std::int32_t max_total_len;
    std::int32_t max_new_tokens;
    float temperature;
    float top_p;
    std::int32_t seed;
    const char* hotwords;
};

// The sub-configs are embedded by value, so a change in the size of one moves everything after it.
// A new member belongs only where the library has it.
struct OfflineModelConfig {
    OfflineTransducerModelConfig transducer;
    OfflineSingleModelConfig paraformer;
    OfflineSingleModelConfig nemo_ctc;
    OfflineWhisperModelConfig whisper;
    OfflineSingleModelConfig tdnn;

    const char* tokens;
    std::int32_t num_threads;
    std::int32_t debug;
    const char* provider;
    const char* model_type;
    const char* modeling_unit;
    const char* bpe_vocab;
    const char* telespeech_ctc;
    OfflineSenseVoiceModelConfig sense_voice;
    OfflineMoonshineModelConfig moonshine;
    OfflineFireRedAsrModelConfig fire_red_asr;
    OfflineSingleModelConfig dolphin;
    OfflineSingleModelConfig zipformer_ctc;
    OfflineCanaryModelConfig canary;
    OfflineSingleModelConfig wenet_ctc;
    OfflineSingleModelConfig omnilingual;
    OfflineSingleModelConfig medasr;
    OfflineFunASRNanoModelConfig funasr_nano;
    OfflineSingleModelConfig fire_red_asr_ctc;
    OfflineQwen3ASRModelConfig qwen3_asr;
    OfflineCohereTranscribeModelConfig cohere_transcribe;
};

struct HomophoneReplacerConfig {
    const char* dict_dir;
    const char* lexicon;
    const char* rule_fsts;
};

// Padded from 12 to 16 bytes, which takes the recogniser config from 608 to 624.
struct OfflineCtcFstDecoderConfig {
    const char* graph;
    std::int32_t max_active;
};

struct OfflineRecognizerConfig {
    FeatureConfig feat_config;
    OfflineModelConfig model_config;
    OfflineLMConfig lm_config;
    const char* decoding_method;
    std::int32_t max_active_paths;
    const char* hotwords_file;
    float hotwords_score;
    const char* rule_fsts;
    const char* rule_fars;
    float blank_penalty;
    HomophoneReplacerConfig hr;
    // Must stay last: a release without this member reads only the first 608 bytes, so the same
    // struct serves both layouts.
    OfflineCtcFstDecoderConfig ctc_fst_decoder_config;  // 2.0.x only
};

// Owned by the library; read only. Every array holds `count` (or
// `segment_count`) entries and is NULL when that count is 0.
struct OfflineRecognizerResult {
    // The strings and arrays go away with the result, so whatever is needed later must be copied
    // out before the result is destroyed.
    const char* text;
    float* timestamps;
    // Counts the token entries; the segment arrays have their own segment_count and must not be
    // indexed with this one.
    std::int32_t count;
    const char* tokens;
    const char* const* tokens_arr;
    const char* json;
    const char* lang;
    const char* emotion;
    const char* event;
    float* durations;
    float* ys_log_probs;
    const float* segment_timestamps;
    const float* segment_durations;
    const char* segment_texts;
    const char* const* segment_texts_arr;
    std::int32_t segment_count;
};

// Declared but not defined, so these can be held only by pointer and are created and destroyed by
// the library alone.
struct OfflineRecognizer;  // opaque
struct OfflineStream;      // opaque

using GetVersionStrFn = const char* (*)();
using CreateOfflineRecognizerFn = const OfflineRecognizer* (*)(const OfflineRecognizerConfig*);
using DestroyOfflineRecognizerFn = void (*)(const OfflineRecognizer*);
using CreateOfflineStreamFn = const OfflineStream* (*)(const OfflineRecognizer*);
using DestroyOfflineStreamFn = void (*)(const OfflineStream*);
using AcceptWaveformOfflineFn = void (*)(const OfflineStream*, std::int32_t sample_rate, const float* samples,
                                         std::int32_t n);
using DecodeOfflineStreamFn = void (*)(const OfflineRecognizer*, const OfflineStream*);
using GetOfflineStreamResultFn = const OfflineRecognizerResult* (*)(const OfflineStream*);
using DestroyOfflineRecognizerResultFn = void (*)(const OfflineRecognizerResult*);

// Symbol names, as exported by libsherpa-onnx-c-api.so.
inline constexpr char GET_VERSION_STR[] = "SherpaOnnxGetVersionStr";
// Each name must be paired with the function-pointer type of the same function. A symbol looked up
// at run time carries no type, so the compiler cannot notice a mismatch.
inline constexpr char CREATE_OFFLINE_RECOGNIZER[] = "SherpaOnnxCreateOfflineRecognizer";
inline constexpr char DESTROY_OFFLINE_RECOGNIZER[] = "SherpaOnnxDestroyOfflineRecognizer";
inline constexpr char CREATE_OFFLINE_STREAM[] = "SherpaOnnxCreateOfflineStream";
inline constexpr char DESTROY_OFFLINE_STREAM[] = "SherpaOnnxDestroyOfflineStream";
inline constexpr char ACCEPT_WAVEFORM_OFFLINE[] = "SherpaOnnxAcceptWaveformOffline";
inline constexpr char DECODE_OFFLINE_STREAM[] = "SherpaOnnxDecodeOfflineStream";
inline constexpr char GET_OFFLINE_STREAM_RESULT[] = "SherpaOnnxGetOfflineStreamResult";
inline constexpr char DESTROY_OFFLINE_RECOGNIZER_RESULT[] = "SherpaOnnxDestroyOfflineRecognizerResult";

// The layout pins (x86-64, LP64).
static_assert(sizeof(void*) == 8, "the recogniser library is 64-bit only");
// Sizes are pinned for structs with inner or trailing padding or a mix of member types, where a
// wrong member is easiest to miss.
static_assert(sizeof(OfflineWhisperModelConfig) == 48);
static_assert(sizeof(OfflineFunASRNanoModelConfig) == 88);
static_assert(sizeof(OfflineQwen3ASRModelConfig) == 64);
static_assert(sizeof(OfflineCohereTranscribeModelConfig) == 32);
// The sum of what comes before it: transducer 24, paraformer 8, nemo_ctc 8, whisper 48, tdnn 8. A
// failure here points to one of those five.
static_assert(offsetof(OfflineModelConfig, tokens) == 96);
static_assert(offsetof(OfflineModelConfig, num_threads) == 104);
static_assert(offsetof(OfflineModelConfig, provider) == 112);
static_assert(offsetof(OfflineModelConfig, model_type) == 120);
// The pins are spread through the struct so that the first one to fail narrows down the misplaced
// member: this one covers the pointers after `provider`.
static_assert(offsetof(OfflineModelConfig, sense_voice) == 152);
static_assert(offsetof(OfflineModelConfig, funasr_nano) == 312);
static_assert(offsetof(OfflineModelConfig, qwen3_asr) == 408);
static_assert(offsetof(OfflineModelConfig, cohere_transcribe) == 472);
static_assert(sizeof(OfflineModelConfig) == 504);
static_assert(offsetof(OfflineRecognizerConfig, model_config) == 8);
// Follows from 8 bytes of feature config plus the 504 of the model config.
static_assert(offsetof(OfflineRecognizerConfig, lm_config) == 512);
static_assert(offsetof(OfflineRecognizerConfig, decoding_method) == 528);
// The pointers between 528 and 576 include two 4-byte members, each padded to 8; this pin catches
// a slip among them.
static_assert(offsetof(OfflineRecognizerConfig, blank_penalty) == 576);
static_assert(offsetof(OfflineRecognizerConfig, hr) == 584);
static_assert(offsetof(OfflineRecognizerConfig, ctc_fst_decoder_config) == 608);
static_assert(sizeof(OfflineRecognizerConfig) == 624);
// For the result only offsets are pinned, not the size: the library allocates it, and the caller
// just reads members through the pointer.
static_assert(offsetof(OfflineRecognizerResult, count) == 16);
static_assert(offsetof(OfflineRecognizerResult, tokens_arr) == 32);
static_assert(offsetof(OfflineRecognizerResult, lang) == 48);
static_assert(offsetof(OfflineRecognizerResult, durations) == 72);
static_assert(offsetof(OfflineRecognizerResult, segment_timestamps) == 88);
static_assert(offsetof(OfflineRecognizerResult, segment_texts_arr) == 112);
// The last member; its place confirms that no pointer before it is missing or extra.
static_assert(offsetof(OfflineRecognizerResult, segment_count) == 120);

}  // namespace vantrel_subtitles::core::parakeet::sherpa_c
