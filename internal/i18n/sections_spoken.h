// Sections of the message catalog that the program speaks or shows as notices:
// task status labels, local spoken answers, perception notices, the
// conversation host's lines, speech engine notices, start-up and settings
// notices, and dictation outcomes.
//
// Plain data; see internal/i18n/messages.h for how the tables are chosen and
// shared.
#pragma once

#include <string_view>

namespace qv::i18n {

// One sentence in two forms: `Bare` without a reason and `With` carrying the
// reason where its single "%s" stands.
struct ReasonedText {
  // Both views point into text owned elsewhere and nothing here copies or frees it, so the text
  // must outlive every view read from this table.
  std::string_view Bare;
  std::string_view With;
};

struct TaskStatusText {
  std::string_view Running;
  std::string_view Pending;
  std::string_view Cancelling;
  std::string_view Stopped;
  std::string_view Done;
  std::string_view Failed;
  std::string_view Unknown;
};

// MonthName and WeekdayName in timefmt.cpp read the month and weekday fields. The tests fill
// DateFmt and TimeFmt through Sprintf.
struct LocalText {
  // Takes a period word, then the hour, then the minute: (Afternoon, 3, 4) reads "It's 3:04 p.m."
  // in English.
  std::string_view TimeFmt;
  // Morning and Afternoon are passed as TimeFmt's first argument; the test's Afternoon yields
  // "p.m." in English and "下午" in Chinese.
  std::string_view Morning;
  std::string_view Afternoon;
  // Takes the month name, the day number and the weekday name in that order. English (March, 4,
  // Monday) reads "Today is Monday, March 4", so the text itself places the weekday first.
  std::string_view DateFmt;
  // MonthName maps month 1 to January through 12 to December by these field names; the Chinese
  // values read like "3 月".
  std::string_view January;
  std::string_view February;
  std::string_view March;
  std::string_view April;
  std::string_view May;
  std::string_view June;
  std::string_view July;
  std::string_view August;
  std::string_view September;
  std::string_view October;
  std::string_view November;
  std::string_view December;
  // WeekdayName maps 0 to Sunday through 6 to Saturday, the same numbering as std::tm's tm_wday.
  std::string_view Sunday;
  std::string_view Monday;
  std::string_view Tuesday;
  std::string_view Wednesday;
  std::string_view Thursday;
  std::string_view Friday;
  std::string_view Saturday;
  std::string_view DiskFmt;
  std::string_view DiskUnknown;
  std::string_view HoursFmt;
  std::string_view OneHour;
  std::string_view MinutesFmt;
  std::string_view OneMinute;
  std::string_view SecondsFmt;
  std::string_view OneSecond;
  std::string_view ReminderSetFmt;
  std::string_view ReminderSetThingFmt;
  std::string_view ReminderDueFmt;
  std::string_view ReminderDueThingFmt;
  std::string_view ReminderLateFmt;
  std::string_view Separator;
  std::string_view RemindersCancelledFmt;
  std::string_view NoReminders;
  std::string_view ReminderTooManyFmt;
  std::string_view ReminderTooLongFmt;
  std::string_view NoModel;
  std::string_view ModelUnreachable;
};

struct AttentionText {
  std::string_view FreshFmt;
  std::string_view HistoricalFmt;
  std::string_view Truncated;
  std::string_view LossFmt;
  std::string_view NotSaved;
  std::string_view SaveRecovered;
  std::string_view SnapshotInvalid;
  std::string_view Read;
  std::string_view Continue;
  std::string_view Empty;
  std::string_view NoMore;
  std::string_view Busy;
  std::string_view ReadHint;
  std::string_view ReadLegacy;
  std::string_view ContinueLegacy;
};

struct VoiceText {
  std::string_view ConsentWrite;
  std::string_view ConsentDelete;
  std::string_view ConsentCommand;
  std::string_view ConsentGeneric;
  std::string_view ConsentWriteFmt;
  std::string_view ConsentOverwriteFmt;
  std::string_view ConsentDeleteFmt;
  std::string_view ConsentDeleteTreeFmt;
  std::string_view ConsentExpired;
  std::string_view ConsentCancelled;
  std::string_view PhraseWrite;
  std::string_view PhraseOverwrite;
  std::string_view PhraseDelete;
  std::string_view HeldAsk;
  std::string_view RuntimeUnavailable;
  std::string_view FailedReasonFmt;
  std::string_view CreditExhausted;
  std::string_view ProviderRefusedPayment;
  std::string_view SignInExpired;
  std::string_view Cancelled;
  std::string_view Unfinished;
  std::string_view StoppedFmt;
  std::string_view StillRunningFmt;
  std::string_view TaskEndedFmt;
  std::string_view RememberAsk;
  std::string_view MemoryOff;
  std::string_view RememberFailed;
  std::string_view RememberSaved;
  std::string_view RememberDuplicate;
  std::string_view PerceptionHandoffFailedFmt;
  std::string_view ThreadNotSaved;
  std::string_view ThreadPartlyLost;
  std::string_view ThreadCleared;
  std::string_view ThreadBusy;
  std::string_view SessionBusy;
  std::string_view ThreadUnreadable;
};

// Five members are ReasonedText pairs, so each of those sentences exists with and without a
// reason; the other members are single texts.
struct SpeechText {
  std::string_view SliceEmpty;
  std::string_view CloudEmptyIgnored;
  std::string_view CloudPausedNoLocal;
  ReasonedText CloudFailedNoLocal;
  std::string_view CloudPausedLocal;
  ReasonedText CloudFailedLocal;
  std::string_view CloudDroppedFmt;
  ReasonedText CloudLostKept;
  ReasonedText SpeakFailedNoLocal;
  std::string_view SpeakInterrupted;
  std::string_view SpeakPaused;
  ReasonedText SpeakFailedLocal;
  std::string_view SpeakTruncated;
  std::string_view InputBacklog;
  std::string_view GuardOff;
  std::string_view SpeakIncomplete;
  std::string_view OfficialNoCredit;
  std::string_view OfficialSignedOut;
  std::string_view EchoOff;
  std::string_view EchoRestarted;
  std::string_view VoiceAuthOff;
  std::string_view SpeechErrorDevice;
  std::string_view SpeechErrorCloseUnconfirmed;
  std::string_view SpeechLastSessionCapture;
  std::string_view SpeechLastSessionRecognition;
  std::string_view SpeechLastSessionUnknown;
  std::string_view SpeechLastSessionRoute;
  std::string_view SpeechErrorEnded;
  std::string_view SpeechDiagnosticsUnavailable;
  std::string_view SpeechErrorCloseFailed;
  std::string_view SpeechErrorEndedByDevice;
};

// The phrase tests pick texts from this section, so a notice built as a Phrase renders in
// whichever table it is shown with.
struct NoticeText {
  std::string_view SettingsBusy;
  std::string_view StartupUnavailable;
  std::string_view LaunchAtLoginFailed;
  std::string_view LaunchAtLoginSaveFailed;
  std::string_view LaunchAtLoginRestoreFailed;
  std::string_view DockSaveFailed;
  std::string_view CloudVoiceNoKey;
  std::string_view CloudVoiceInvalid;
  std::string_view WorkspaceFailed;
  std::string_view ModelRootInvalid;
  std::string_view ModelDirUnwritable;
  std::string_view ConfigMustBeFixed;
  std::string_view ConfigRepairedRestart;
  std::string_view ModelsNotAssembled;
  std::string_view ConfigFileInvalid;
  std::string_view SegmenterUnavailable;
  std::string_view CleanupUnconfirmed;
  std::string_view SensitivePathsInvalid;
  std::string_view MemoryDirUnset;
  std::string_view MemoryDirCreateFailed;
  std::string_view WorkspaceInitFailed;
  std::string_view AudioDeviceFailed;
  std::string_view LocalModelFailed;
  std::string_view SpeechEngineFailed;
  std::string_view RuntimeInitFailed;
  std::string_view WindowClosed;
  std::string_view VaultPartialMigration;
  std::string_view KeychainInMemory;
  std::string_view PlanASRCloudKeyMissing;
  std::string_view PlanASRUnavailable;
  // Holds two %s placeholders, provider then field: "Alibaba Qwen is missing API Key; the voice is
  // unavailable."
  std::string_view PlanTTSCloudKeyMissing;
  // Read without arguments; English reads "The on-device speech model is not downloaded."
  std::string_view PlanTTSLocalMissing;
  std::string_view PlanReadAloudUnavailable;
  std::string_view PlanASRSignInNone;
  std::string_view PlanTTSSignInNone;
  std::string_view PlanASRStandIn;
  std::string_view PlanTTSStandIn;
  std::string_view SaveStopFailed;
  std::string_view SaveRestoreFailed;
  std::string_view SaveNotApplied;
  std::string_view SaveInstallFailed;
  std::string_view SaveVoiceFailed;
  std::string_view SaveCommitFailed;
  std::string_view SavePersistFailed;
  std::string_view SaveReopenFailed;
  std::string_view SaveConversationModelFailed;
  std::string_view AuditionNoAudio;
  std::string_view AuditionWriteFailed;
  std::string_view AuditionNetworkFailed;
  std::string_view AuditionPlayerMissing;
  std::string_view AuditionPlayFailed;
  std::string_view AuditionKeyMissing;
  std::string_view AuditionInvalidConfig;
};

struct DictationText {
  std::string_view Start;
  std::string_view Stop;
  std::string_view Listening;
  std::string_view Polishing;
  std::string_view Copied;
  std::string_view NotLanded;
  std::string_view TargetChanged;
  std::string_view Blocked;
  std::string_view Unpermitted;
  std::string_view PartlyPolished;
  std::string_view UsedLocalFallback;
  std::string_view Lost;
  std::string_view Kept;
  std::string_view NoCapture;
  std::string_view Recovered;
  std::string_view Gap;
  std::string_view RecoveredLost;
  std::string_view EmptyLost;
  std::string_view Empty;
  std::string_view EmptyCloud;
  std::string_view TranslationFailed;
  std::string_view TranslationUnavailable;
};

}  // namespace qv::i18n
