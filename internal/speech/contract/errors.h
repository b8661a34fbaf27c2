#pragma once
// Failures of the speech engine binding and of the speech session. Texts begin with "speech: "
// (a few session texts have no prefix); the file or setting at fault follows after a colon.

#include "internal/base/error.h"

namespace qv::speech {

// A model, tokens, lexicon or label file is absent, not a regular file or unreadable.
inline constinit const Sentinel ErrModelFile{"speech: model file is missing or unreadable"};
// A file is present but not in the form the engine reads (damaged model, malformed tokens or
// labels, a model of another family).
inline constinit const Sentinel ErrModelDamaged{"speech: model file is damaged"};
// The engine refused the configuration (it logs the reason on stderr).
inline constinit const Sentinel ErrEngineRefused{
    "speech: the speech engine refused the configuration"};
// The engine failed while running (an exception escaped it).
inline constinit const Sentinel ErrEngineFailed{"speech: the speech engine failed"};
// Audio handed to the engine has no samples, a rate that is not positive or is too long.
inline constinit const Sentinel ErrInvalidAudio{"speech: empty or invalid audio"};
// A stream was handed to an engine object other than the one that made it.
inline constinit const Sentinel ErrForeignStream{
    "speech: the stream belongs to another engine object"};
// A setting the binding cannot pass on (threads out of range, speed not positive, ...).
inline constinit const Sentinel ErrInvalidConfig{"speech: invalid engine setting"};

// ---- the speech session ----

// The session has been closed for good.
inline constinit const Sentinel errSpeechClosed{"speech is closed"};
// Start while a session is open.
inline constinit const Sentinel errSessionOpen{"speech session is already open"};
// Say or a cue with no open session (or after Close).
inline constinit const Sentinel errSessionClosed{"speech session is closed"};
// The session was built without a decoder.
inline constinit const Sentinel errNoDecoder{"speech: a recogniser is required"};
// The session has no voice.
inline constinit const Sentinel ErrSynthesisUnavailable{"speech: synthesis is unavailable"};
inline constinit const Sentinel errEmptyText{"speech text is empty"};
inline constinit const Sentinel errNoAudio{"synthesis produced no audio"};

// Manual input windows.
inline constinit const Sentinel errInputWindowClosed{
    "speech: no speech session is open for this input window"};
inline constinit const Sentinel errInputWindowBusy{
    "speech: another input window request is still running"};
inline constinit const Sentinel errInputWindowStale{
    "speech: no open input window matches that generation and input"};
inline constinit const Sentinel errInputWindowUnsupported{
    "speech: the recogniser cannot drive a manual input window"};
inline constinit const Sentinel errInputWindowUnknown{"speech: unknown input window request"};

// Session cues.
inline constinit const Sentinel errCueEmpty{"speech: cue has no samples"};
inline constinit const Sentinel errCueBusy{"speech: playback is busy"};
// Wrapped with the cause: "speech: cue playback failed: <cause>".
inline constinit const Sentinel errCuePlayback{"speech: cue playback failed"};
inline constinit const Sentinel errCueCleanup{"speech: cue cleanup failed"};

// ---- the engine's configuration and construction ----

inline constinit const Sentinel errProviderNotCPU{"only CPU speech inference is supported"};
inline constinit const Sentinel errTTSThreads{"synthesizer threads must be between 1 and 4"};
inline constinit const Sentinel errASRThreads{"recognizer threads must be between 1 and 4"};
inline constinit const Sentinel errNoModelRoot{"model root is required"};
inline constinit const Sentinel errNoManifest{"model manifest is required"};
// The engine would not build the object; a binding error that says why is attached.
inline constinit const Sentinel errASRInit{"CPU offline ASR initialization failed"};
inline constinit const Sentinel errVADInit{"CPU VAD initialization failed"};
inline constinit const Sentinel errTTSInit{"CPU TTS initialization failed"};
inline constinit const Sentinel errGuardInit{"CED guard initialization failed"};
inline constinit const Sentinel errFileASRInit{"speech: CPU offline ASR initialization failed"};
inline constinit const Sentinel errRecognizerClosed{"speech: recogniser is closed"};

// ---- the local decoder ----

inline constinit const Sentinel errDecoderClosed{"decoder is closed"};
inline constinit const Sentinel errBadFrame{"decoder requires complete timestamped 16 kHz frames"};
inline constinit const Sentinel errStaleGeneration{"decoder received a stale session generation"};
inline constinit const Sentinel errRecognizerQueueFull{
    "speech: the recogniser queue is full; the input window cannot finish"};
// A result of a manual input window was dropped (a full queue, or shed by the cloud decoder).
inline constinit const Sentinel errInputWindowLost{
    "speech: a result of the input window was dropped"};

// ---- the offline engine probe ----

inline constinit const Sentinel errTTSClosed{"TTS is closed"};
inline constinit const Sentinel errNoTTSAudio{"TTS generated no audio"};
inline constinit const Sentinel errSilentSynthesis{"speech: synthesis produced only silence"};
inline constinit const Sentinel errASRClosed{"ASR is closed"};
inline constinit const Sentinel errProbeAudio{"empty or invalid audio"};

// ---- the cloud decoder ----

// A window request that is not the cloud decoder's open window.
inline constinit const Sentinel errCloudWindowStale{
    "speech: no open input window matches that input"};
// Every cloud recognition is busy and the backlog is full; the segment counts as failed.
inline constinit const Sentinel errCloudBusy{"speech: the online recogniser is not keeping up"};

}  // namespace qv::speech
