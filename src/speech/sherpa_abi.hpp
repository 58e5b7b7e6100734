// Our own declarations of the part of the sherpa-onnx C API that the engine calls, as
// the shared library of version 1.13.8 lays them out (the package ships no header).
// Every struct the library reads is declared whole, with its size and the offsets of the
// fields we set checked below; a zero field means "the library's default".
#pragma once

#include <cstddef>
#include <cstdint>

namespace dumvel::speech::sherpa {

// The layouts below hold for this release alone. Moving to another one means comparing them field
// by field, since the library receives raw bytes and cannot notice a shifted field;
// SherpaOnnxGetVersionStr tells which library was really loaded.
inline constexpr const char* kVersion = "1.13.8";

extern "C" {

// ---- offline recogniser ------------------------------------------------------------
struct FeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
};
struct OfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};
// Serves for several library structs that hold a single pointer. Struct names never reach the
// binary interface, only the shape does, so one declaration is enough for paraformer, nemo_ctc,
// tdnn and others.
struct OneModel {
  const char* model;
};
// Four pointers and three int32 fields make 44 bytes; alignment to 8 adds 4 of padding, hence the
// 48 checked below.
struct OfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  int32_t tail_paddings;
  int32_t enable_token_timestamps;
  int32_t enable_segment_timestamps;
};
struct OfflineSenseVoiceModelConfig {
  const char* model;
  const char* language;
  int32_t use_itn;
};
struct OfflineMoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
};
struct OfflineEncoderDecoder {
  const char* encoder;
  const char* decoder;
};
struct OfflineCanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  int32_t use_pnc;
};
// The int32 itn sits between two pointers, so 4 bytes of padding follow it: 48 for six pointers,
// 16 for four numbers, 8 for language, 4 + 4 for itn and 8 for hotwords make 88.
struct OfflineFunAsrNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* language;
  int32_t itn;
  const char* hotwords;
};
// Four pointers take 32 bytes and the five 4-byte fields end at 52; hotwords needs an offset
// divisible by 8, so it starts at 56 and the struct ends at 64.
struct OfflineQwen3AsrModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  int32_t max_total_len;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* hotwords;
};
struct OfflineCohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  int32_t use_punct;
  int32_t use_itn;
};
// The members are embedded by value, so model families that are not in use still take their room
// and must stay in this order. Zero the whole struct before setting fields: a leftover value in an
// unused member would be read as a path.
struct OfflineModelConfig {
  OfflineTransducerModelConfig transducer;
  OneModel paraformer;
  OneModel nemo_ctc;
  OfflineWhisperModelConfig whisper;
  OneModel tdnn;
  // 24 bytes for transducer, 8 each for paraformer and nemo_ctc, 48 for whisper and 8 for tdnn put
  // this at offset 96; a size change in one of them moves everything from here on.
  const char* tokens;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  OfflineSenseVoiceModelConfig sense_voice;
  OfflineMoonshineModelConfig moonshine;
  OfflineEncoderDecoder fire_red_asr;
  OneModel dolphin;
  OneModel zipformer_ctc;
  OfflineCanaryModelConfig canary;
  OneModel wenet_ctc;
  OneModel omnilingual;
  OneModel medasr;
  OfflineFunAsrNanoModelConfig funasr_nano;
  OneModel fire_red_asr_ctc;
  OfflineQwen3AsrModelConfig qwen3_asr;
  OfflineCohereTranscribeModelConfig cohere_transcribe;
};
struct OfflineLmConfig {
  const char* model;
  float scale;
};
struct HomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};
// feat_config ends at 8, model_config at 512, and lm_config (12 bytes padded to 16) at 528, where
// decoding_method starts.
struct OfflineRecognizerConfig {
  FeatureConfig feat_config;
  OfflineModelConfig model_config;
  OfflineLmConfig lm_config;
  const char* decoding_method;
  int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  HomophoneReplacerConfig hr;
};

// Declared but not defined: callers hold these only by pointer, so their layout inside the library
// does not matter here.
struct OfflineRecognizer;
struct OfflineStream;

// C symbols carry no parameter types, so a declaration that differs from the library still links
// and goes wrong only when called. Creation gives null on failure; a handle goes back through its
// matching destroy call.
const OfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const OfflineRecognizerConfig* config);
void SherpaOnnxDestroyOfflineRecognizer(const OfflineRecognizer* recognizer);
// One stream carries one utterance: create it, accept the samples, decode with the same
// recogniser, fetch the result, destroy it.
const OfflineStream* SherpaOnnxCreateOfflineStream(const OfflineRecognizer* recognizer);
void SherpaOnnxDestroyOfflineStream(const OfflineStream* stream);
void SherpaOnnxAcceptWaveformOffline(const OfflineStream* stream, int32_t sample_rate, const float* samples,
                                     int32_t n);
void SherpaOnnxDecodeOfflineStream(const OfflineRecognizer* recognizer, const OfflineStream* stream);
// Meaningful only after SherpaOnnxDecodeOfflineStream. The library allocates the string, so it is
// released with SherpaOnnxDestroyOfflineStreamResultJson, not with free or delete.
const char* SherpaOnnxGetOfflineStreamResultAsJson(const OfflineStream* stream);
void SherpaOnnxDestroyOfflineStreamResultJson(const char* json);

// ---- voice-activity detection ------------------------------------------------------
struct SileroVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};
struct VadModelConfig {
  SileroVadModelConfig silero_vad;
  int32_t sample_rate;
  int32_t num_threads;
  const char* provider;
  // Ends at 52; ten_vad begins with a pointer and so starts at 56, and its 32 bytes bring the
  // struct to 88.
  int32_t debug;
  SileroVadModelConfig ten_vad;  // the same shape
};
// start and n count samples, not time: at 16 kHz a start of 32000 lies two seconds in. The samples
// are gone once SherpaOnnxDestroySpeechSegment has run, so copy what must outlive it.
struct SpeechSegment {
  int32_t start;
  float* samples;
  int32_t n;
};
struct VoiceActivityDetector;

const VoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(const VadModelConfig* config,
                                                                   float buffer_size_in_seconds);
void SherpaOnnxDestroyVoiceActivityDetector(const VoiceActivityDetector* vad);
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const VoiceActivityDetector* vad, const float* samples,
                                                   int32_t n);
// Drain the queue while this returns 0: take the front segment, use it, destroy it, then pop.
// Popping only removes the queue's entry; what Front handed out is freed separately.
int32_t SherpaOnnxVoiceActivityDetectorEmpty(const VoiceActivityDetector* vad);
const SpeechSegment* SherpaOnnxVoiceActivityDetectorFront(const VoiceActivityDetector* vad);
void SherpaOnnxVoiceActivityDetectorPop(const VoiceActivityDetector* vad);
void SherpaOnnxDestroySpeechSegment(const SpeechSegment* segment);
// Speech still running when the input ends has no closing silence and is not queued until this
// call, so the queue has to be drained once more after it.
void SherpaOnnxVoiceActivityDetectorFlush(const VoiceActivityDetector* vad);

// ---- speaker embeddings ------------------------------------------------------------
struct SpeakerEmbeddingExtractorConfig {
  const char* model;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};
struct SpeakerEmbeddingExtractor;
struct OnlineStream;

const SpeakerEmbeddingExtractor* SherpaOnnxCreateSpeakerEmbeddingExtractor(
    const SpeakerEmbeddingExtractorConfig* config);
void SherpaOnnxDestroySpeakerEmbeddingExtractor(const SpeakerEmbeddingExtractor* extractor);
// The length, in floats, of the array ComputeEmbedding returns, which carries no length of its
// own.
int32_t SherpaOnnxSpeakerEmbeddingExtractorDim(const SpeakerEmbeddingExtractor* extractor);
const OnlineStream* SherpaOnnxSpeakerEmbeddingExtractorCreateStream(const SpeakerEmbeddingExtractor* extractor);
int32_t SherpaOnnxSpeakerEmbeddingExtractorIsReady(const SpeakerEmbeddingExtractor* extractor,
                                                   const OnlineStream* stream);
// Comes last on a stream: accept the samples, call InputFinished, check IsReady, then compute. The
// array and the stream are freed by separate calls.
const float* SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(const SpeakerEmbeddingExtractor* extractor,
                                                                 const OnlineStream* stream);
void SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(const float* embedding);
void SherpaOnnxOnlineStreamAcceptWaveform(const OnlineStream* stream, int32_t sample_rate, const float* samples,
                                          int32_t n);
void SherpaOnnxOnlineStreamInputFinished(const OnlineStream* stream);
void SherpaOnnxDestroyOnlineStream(const OnlineStream* stream);

// ---- offline speaker diarization (this version's layout) ---------------------------
struct PyannoteModelConfig {
  const char* model;
  float window_shift_ratio;
};
struct SpeakerSegmentationModelConfig {
  PyannoteModelConfig pyannote;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};
// A positive num_clusters fixes the number of speakers and threshold then plays no part; otherwise
// threshold decides where merging stops, and a larger one gives fewer speakers.
struct FastClusteringConfig {
  int32_t num_clusters;
  float threshold;
  int32_t compute_confidence;
};
struct OfflineSpeakerDiarizationConfig {
  SpeakerSegmentationModelConfig segmentation;
  SpeakerEmbeddingExtractorConfig embedding;
  FastClusteringConfig clustering;
  // Both are in seconds: speech shorter than min_duration_on is dropped, and a pause shorter than
  // min_duration_off within one speaker is bridged.
  float min_duration_on;
  float min_duration_off;
};
struct DiarizationSegment {
  float start;
  float end;
  int32_t speaker;
  float confidence;
};
struct OfflineSpeakerDiarization;
struct DiarizationResult;

const OfflineSpeakerDiarization* SherpaOnnxCreateOfflineSpeakerDiarization(
    const OfflineSpeakerDiarizationConfig* config);
void SherpaOnnxDestroyOfflineSpeakerDiarization(const OfflineSpeakerDiarization* sd);
// Applies only the clustering part, so the speaker count or threshold can change between runs
// without loading the models again.
void SherpaOnnxOfflineSpeakerDiarizationSetConfig(const OfflineSpeakerDiarization* sd,
                                                  const OfflineSpeakerDiarizationConfig* config);
const DiarizationResult* SherpaOnnxOfflineSpeakerDiarizationProcess(const OfflineSpeakerDiarization* sd,
                                                                    const float* samples, int32_t n);
// Also the length of the array SortByStartTime returns. That array and the result are two
// allocations, each with its own destroy call.
int32_t SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(const DiarizationResult* result);
const DiarizationSegment* SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(const DiarizationResult* result);
void SherpaOnnxOfflineSpeakerDiarizationDestroySegment(const DiarizationSegment* segments);
void SherpaOnnxOfflineSpeakerDiarizationDestroyResult(const DiarizationResult* result);

const char* SherpaOnnxGetVersionStr();

}  // extern "C"

// The layout of 1.13.8 on x86-64.
static_assert(sizeof(OfflineWhisperModelConfig) == 48);
// A mismatch stops the build here instead of letting the library read shifted fields at run time.
static_assert(sizeof(OfflineFunAsrNanoModelConfig) == 88);
static_assert(sizeof(OfflineQwen3AsrModelConfig) == 64);
static_assert(sizeof(OfflineCohereTranscribeModelConfig) == 32);
static_assert(offsetof(OfflineModelConfig, tokens) == 96);
static_assert(offsetof(OfflineModelConfig, num_threads) == 104);
static_assert(offsetof(OfflineModelConfig, provider) == 112);
static_assert(offsetof(OfflineModelConfig, model_type) == 120);
// The size says nothing about order: two swapped one-pointer members would still give 504, so
// compare positions too when changing the struct.
static_assert(sizeof(OfflineModelConfig) == 504);
static_assert(offsetof(OfflineRecognizerConfig, decoding_method) == 528);
static_assert(offsetof(OfflineRecognizerConfig, max_active_paths) == 536);
static_assert(sizeof(OfflineRecognizerConfig) == 608);
static_assert(sizeof(SileroVadModelConfig) == 32);
static_assert(offsetof(VadModelConfig, sample_rate) == 32);
static_assert(offsetof(VadModelConfig, provider) == 40);
static_assert(sizeof(VadModelConfig) == 88);
static_assert(sizeof(SpeechSegment) == 24);
static_assert(sizeof(SpeakerEmbeddingExtractorConfig) == 24);
static_assert(sizeof(SpeakerSegmentationModelConfig) == 32);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, embedding) == 32);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, clustering) == 56);
// 32 + 24 + 12: FastClusteringConfig has only 4-byte fields, so no padding follows it. The two
// floats then end at 76, which 8-byte alignment rounds up to 80.
static_assert(offsetof(OfflineSpeakerDiarizationConfig, min_duration_on) == 68);
static_assert(sizeof(OfflineSpeakerDiarizationConfig) == 80);
static_assert(sizeof(DiarizationSegment) == 16);

}  // namespace dumvel::speech::sherpa
