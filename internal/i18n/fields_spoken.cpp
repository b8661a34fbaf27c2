// Names of the spoken sections' texts, in record order.

#include "internal/i18n/fields.h"

namespace qv::i18n::internal {

// Each call passes a literal "Section.Field" name and the field itself, so the name must match the
// field it is paired with. A field with no call here is never seen by ForEachText, and checks over
// the table would not notice it being empty.
void visitTaskStatus(const TaskStatusText &s, const TextVisitor &f) {
  f("TaskStatus.Running", s.Running);
  f("TaskStatus.Pending", s.Pending);
  f("TaskStatus.Cancelling", s.Cancelling);
  f("TaskStatus.Stopped", s.Stopped);
  f("TaskStatus.Done", s.Done);
  f("TaskStatus.Failed", s.Failed);
  f("TaskStatus.Unknown", s.Unknown);
}

// Names follow the record order of LocalText. Month names run January to December and weekdays
// start from Sunday, so a tool listing these texts shows them in that order.
void visitLocal(const LocalText &s, const TextVisitor &f) {
  // Each Fmt field here is a format text and is visited the same way as the plain texts beside it;
  // the walker passes the text only and never formats it.
  f("Local.TimeFmt", s.TimeFmt);
  f("Local.Morning", s.Morning);
  f("Local.Afternoon", s.Afternoon);
  f("Local.DateFmt", s.DateFmt);
  f("Local.January", s.January);
  f("Local.February", s.February);
  f("Local.March", s.March);
  f("Local.April", s.April);
  f("Local.May", s.May);
  f("Local.June", s.June);
  f("Local.July", s.July);
  f("Local.August", s.August);
  f("Local.September", s.September);
  f("Local.October", s.October);
  f("Local.November", s.November);
  f("Local.December", s.December);
  f("Local.Sunday", s.Sunday);
  f("Local.Monday", s.Monday);
  f("Local.Tuesday", s.Tuesday);
  f("Local.Wednesday", s.Wednesday);
  f("Local.Thursday", s.Thursday);
  f("Local.Friday", s.Friday);
  f("Local.Saturday", s.Saturday);
  // DiskFmt through OneSecond sit between the weekday names and the reminder texts, matching their
  // place in the record.
  f("Local.DiskFmt", s.DiskFmt);
  f("Local.DiskUnknown", s.DiskUnknown);
  f("Local.HoursFmt", s.HoursFmt);
  f("Local.OneHour", s.OneHour);
  f("Local.MinutesFmt", s.MinutesFmt);
  f("Local.OneMinute", s.OneMinute);
  f("Local.SecondsFmt", s.SecondsFmt);
  f("Local.OneSecond", s.OneSecond);
  f("Local.ReminderSetFmt", s.ReminderSetFmt);
  f("Local.ReminderSetThingFmt", s.ReminderSetThingFmt);
  f("Local.ReminderDueFmt", s.ReminderDueFmt);
  f("Local.ReminderDueThingFmt", s.ReminderDueThingFmt);
  f("Local.ReminderLateFmt", s.ReminderLateFmt);
  // Separator is a text too, even though it is only punctuation, so it is named and checked like
  // the others.
  f("Local.Separator", s.Separator);
  f("Local.RemindersCancelledFmt", s.RemindersCancelledFmt);
  f("Local.NoReminders", s.NoReminders);
  f("Local.ReminderTooManyFmt", s.ReminderTooManyFmt);
  f("Local.ReminderTooLongFmt", s.ReminderTooLongFmt);
  f("Local.NoModel", s.NoModel);
  f("Local.ModelUnreachable", s.ModelUnreachable);
}

// Attention names, including the two Legacy entries, are walked in record order like every other
// section, and each name is reported once per walk.
void visitAttention(const AttentionText &s, const TextVisitor &f) {
  f("Attention.FreshFmt", s.FreshFmt);
  f("Attention.HistoricalFmt", s.HistoricalFmt);
  f("Attention.Truncated", s.Truncated);
  f("Attention.LossFmt", s.LossFmt);
  f("Attention.NotSaved", s.NotSaved);
  f("Attention.SaveRecovered", s.SaveRecovered);
  f("Attention.SnapshotInvalid", s.SnapshotInvalid);
  f("Attention.Read", s.Read);
  f("Attention.Continue", s.Continue);
  f("Attention.Empty", s.Empty);
  f("Attention.NoMore", s.NoMore);
  f("Attention.Busy", s.Busy);
  f("Attention.ReadHint", s.ReadHint);
  f("Attention.ReadLegacy", s.ReadLegacy);
  f("Attention.ContinueLegacy", s.ContinueLegacy);
}

// The visitor receives a reference to the field inside the walked table, not a copy, so that
// reference is usable only for as long as the walked table lives. For En() and Zh() that is the
// whole program; for a copy taken from Current::Get it ends with that copy.
void visitVoice(const VoiceText &s, const TextVisitor &f) {
  f("Voice.ConsentWrite", s.ConsentWrite);
  f("Voice.ConsentDelete", s.ConsentDelete);
  f("Voice.ConsentCommand", s.ConsentCommand);
  f("Voice.ConsentGeneric", s.ConsentGeneric);
  f("Voice.ConsentWriteFmt", s.ConsentWriteFmt);
  f("Voice.ConsentOverwriteFmt", s.ConsentOverwriteFmt);
  f("Voice.ConsentDeleteFmt", s.ConsentDeleteFmt);
  f("Voice.ConsentDeleteTreeFmt", s.ConsentDeleteTreeFmt);
  f("Voice.ConsentExpired", s.ConsentExpired);
  f("Voice.ConsentCancelled", s.ConsentCancelled);
  f("Voice.PhraseWrite", s.PhraseWrite);
  f("Voice.PhraseOverwrite", s.PhraseOverwrite);
  f("Voice.PhraseDelete", s.PhraseDelete);
  f("Voice.HeldAsk", s.HeldAsk);
  f("Voice.RuntimeUnavailable", s.RuntimeUnavailable);
  f("Voice.FailedReasonFmt", s.FailedReasonFmt);
  f("Voice.CreditExhausted", s.CreditExhausted);
  f("Voice.ProviderRefusedPayment", s.ProviderRefusedPayment);
  f("Voice.SignInExpired", s.SignInExpired);
  f("Voice.Cancelled", s.Cancelled);
  f("Voice.Unfinished", s.Unfinished);
  f("Voice.StoppedFmt", s.StoppedFmt);
  f("Voice.StillRunningFmt", s.StillRunningFmt);
  f("Voice.TaskEndedFmt", s.TaskEndedFmt);
  f("Voice.RememberAsk", s.RememberAsk);
  f("Voice.MemoryOff", s.MemoryOff);
  f("Voice.RememberFailed", s.RememberFailed);
  f("Voice.RememberSaved", s.RememberSaved);
  f("Voice.RememberDuplicate", s.RememberDuplicate);
  // PerceptionHandoffFailedFmt sits among the Thread texts in record order. Reordering the calls
  // changes only the listing order, not which field each name points at.
  f("Voice.PerceptionHandoffFailedFmt", s.PerceptionHandoffFailedFmt);
  f("Voice.ThreadNotSaved", s.ThreadNotSaved);
  f("Voice.ThreadPartlyLost", s.ThreadPartlyLost);
  f("Voice.ThreadCleared", s.ThreadCleared);
  f("Voice.ThreadBusy", s.ThreadBusy);
  f("Voice.SessionBusy", s.SessionBusy);
  f("Voice.ThreadUnreadable", s.ThreadUnreadable);
}

// Speech mixes plain texts with nested pairs. Each pair has a Bare and a With member, and both are
// walked under a three-part name such as "Speech.CloudFailedLocal.Bare".
void visitSpeech(const SpeechText &s, const TextVisitor &f) {
  f("Speech.SliceEmpty", s.SliceEmpty);
  f("Speech.CloudEmptyIgnored", s.CloudEmptyIgnored);
  f("Speech.CloudPausedNoLocal", s.CloudPausedNoLocal);
  // The nested name is spelled out by hand. The pair's own name is never reported alone, only its
  // two members.
  f("Speech.CloudFailedNoLocal.Bare", s.CloudFailedNoLocal.Bare);
  f("Speech.CloudFailedNoLocal.With", s.CloudFailedNoLocal.With);
  f("Speech.CloudPausedLocal", s.CloudPausedLocal);
  f("Speech.CloudFailedLocal.Bare", s.CloudFailedLocal.Bare);
  f("Speech.CloudFailedLocal.With", s.CloudFailedLocal.With);
  // CloudDroppedFmt is a plain format text between two pairs, so it gets a two-part name.
  f("Speech.CloudDroppedFmt", s.CloudDroppedFmt);
  f("Speech.CloudLostKept.Bare", s.CloudLostKept.Bare);
  f("Speech.CloudLostKept.With", s.CloudLostKept.With);
  f("Speech.SpeakFailedNoLocal.Bare", s.SpeakFailedNoLocal.Bare);
  f("Speech.SpeakFailedNoLocal.With", s.SpeakFailedNoLocal.With);
  f("Speech.SpeakInterrupted", s.SpeakInterrupted);
  f("Speech.SpeakPaused", s.SpeakPaused);
  f("Speech.SpeakFailedLocal.Bare", s.SpeakFailedLocal.Bare);
  f("Speech.SpeakFailedLocal.With", s.SpeakFailedLocal.With);
  f("Speech.SpeakTruncated", s.SpeakTruncated);
  f("Speech.InputBacklog", s.InputBacklog);
  f("Speech.GuardOff", s.GuardOff);
  f("Speech.SpeakIncomplete", s.SpeakIncomplete);
  f("Speech.OfficialNoCredit", s.OfficialNoCredit);
  f("Speech.OfficialSignedOut", s.OfficialSignedOut);
  f("Speech.EchoOff", s.EchoOff);
  f("Speech.EchoRestarted", s.EchoRestarted);
  f("Speech.VoiceAuthOff", s.VoiceAuthOff);
  // The SpeechError and SpeechLastSession fields keep the word Speech inside the field name, so
  // they are reported as "Speech.Speech…", with the word doubled.
  f("Speech.SpeechErrorDevice", s.SpeechErrorDevice);
  f("Speech.SpeechErrorCloseUnconfirmed", s.SpeechErrorCloseUnconfirmed);
  f("Speech.SpeechLastSessionCapture", s.SpeechLastSessionCapture);
  f("Speech.SpeechLastSessionRecognition", s.SpeechLastSessionRecognition);
  f("Speech.SpeechLastSessionUnknown", s.SpeechLastSessionUnknown);
  f("Speech.SpeechLastSessionRoute", s.SpeechLastSessionRoute);
  f("Speech.SpeechErrorEnded", s.SpeechErrorEnded);
  f("Speech.SpeechDiagnosticsUnavailable", s.SpeechDiagnosticsUnavailable);
  f("Speech.SpeechErrorCloseFailed", s.SpeechErrorCloseFailed);
  f("Speech.SpeechErrorEndedByDevice", s.SpeechErrorEndedByDevice);
}

// Notice is the longest section walked here. Its Plan, Save and Audition groups are all reported
// under the Notice prefix, in record order.
void visitNotice(const NoticeText &s, const TextVisitor &f) {
  // The Notice prefix is written out in each literal rather than composed, so a renamed field
  // needs its literal edited by hand.
  f("Notice.SettingsBusy", s.SettingsBusy);
  f("Notice.StartupUnavailable", s.StartupUnavailable);
  f("Notice.LaunchAtLoginFailed", s.LaunchAtLoginFailed);
  f("Notice.LaunchAtLoginSaveFailed", s.LaunchAtLoginSaveFailed);
  f("Notice.LaunchAtLoginRestoreFailed", s.LaunchAtLoginRestoreFailed);
  f("Notice.DockSaveFailed", s.DockSaveFailed);
  f("Notice.CloudVoiceNoKey", s.CloudVoiceNoKey);
  f("Notice.CloudVoiceInvalid", s.CloudVoiceInvalid);
  f("Notice.WorkspaceFailed", s.WorkspaceFailed);
  f("Notice.ModelRootInvalid", s.ModelRootInvalid);
  f("Notice.ModelDirUnwritable", s.ModelDirUnwritable);
  f("Notice.ConfigMustBeFixed", s.ConfigMustBeFixed);
  f("Notice.ConfigRepairedRestart", s.ConfigRepairedRestart);
  f("Notice.ModelsNotAssembled", s.ModelsNotAssembled);
  f("Notice.ConfigFileInvalid", s.ConfigFileInvalid);
  f("Notice.SegmenterUnavailable", s.SegmenterUnavailable);
  f("Notice.CleanupUnconfirmed", s.CleanupUnconfirmed);
  f("Notice.SensitivePathsInvalid", s.SensitivePathsInvalid);
  f("Notice.MemoryDirUnset", s.MemoryDirUnset);
  f("Notice.MemoryDirCreateFailed", s.MemoryDirCreateFailed);
  f("Notice.WorkspaceInitFailed", s.WorkspaceInitFailed);
  f("Notice.AudioDeviceFailed", s.AudioDeviceFailed);
  f("Notice.LocalModelFailed", s.LocalModelFailed);
  f("Notice.SpeechEngineFailed", s.SpeechEngineFailed);
  f("Notice.RuntimeInitFailed", s.RuntimeInitFailed);
  f("Notice.WindowClosed", s.WindowClosed);
  f("Notice.VaultPartialMigration", s.VaultPartialMigration);
  f("Notice.KeychainInMemory", s.KeychainInMemory);
  f("Notice.PlanASRCloudKeyMissing", s.PlanASRCloudKeyMissing);
  f("Notice.PlanASRUnavailable", s.PlanASRUnavailable);
  f("Notice.PlanTTSCloudKeyMissing", s.PlanTTSCloudKeyMissing);
  f("Notice.PlanTTSLocalMissing", s.PlanTTSLocalMissing);
  f("Notice.PlanReadAloudUnavailable", s.PlanReadAloudUnavailable);
  f("Notice.PlanASRSignInNone", s.PlanASRSignInNone);
  f("Notice.PlanTTSSignInNone", s.PlanTTSSignInNone);
  f("Notice.PlanASRStandIn", s.PlanASRStandIn);
  f("Notice.PlanTTSStandIn", s.PlanTTSStandIn);
  f("Notice.SaveStopFailed", s.SaveStopFailed);
  f("Notice.SaveRestoreFailed", s.SaveRestoreFailed);
  f("Notice.SaveNotApplied", s.SaveNotApplied);
  f("Notice.SaveInstallFailed", s.SaveInstallFailed);
  f("Notice.SaveVoiceFailed", s.SaveVoiceFailed);
  f("Notice.SaveCommitFailed", s.SaveCommitFailed);
  f("Notice.SavePersistFailed", s.SavePersistFailed);
  f("Notice.SaveReopenFailed", s.SaveReopenFailed);
  f("Notice.SaveConversationModelFailed", s.SaveConversationModelFailed);
  f("Notice.AuditionNoAudio", s.AuditionNoAudio);
  f("Notice.AuditionWriteFailed", s.AuditionWriteFailed);
  f("Notice.AuditionNetworkFailed", s.AuditionNetworkFailed);
  f("Notice.AuditionPlayerMissing", s.AuditionPlayerMissing);
  f("Notice.AuditionPlayFailed", s.AuditionPlayFailed);
  f("Notice.AuditionKeyMissing", s.AuditionKeyMissing);
  // This is the last Notice call; a field added after AuditionInvalidConfig in the record needs a
  // call below this one to be walked.
  f("Notice.AuditionInvalidConfig", s.AuditionInvalidConfig);
}

// Dictation is the last section walked in this file. Every name sits under the Dictation prefix,
// and the section holds only plain texts, with no nested pairs.
void visitDictation(const DictationText &s, const TextVisitor &f) {
  f("Dictation.Start", s.Start);
  f("Dictation.Stop", s.Stop);
  f("Dictation.Listening", s.Listening);
  f("Dictation.Polishing", s.Polishing);
  f("Dictation.Copied", s.Copied);
  f("Dictation.NotLanded", s.NotLanded);
  f("Dictation.TargetChanged", s.TargetChanged);
  f("Dictation.Blocked", s.Blocked);
  f("Dictation.Unpermitted", s.Unpermitted);
  f("Dictation.PartlyPolished", s.PartlyPolished);
  f("Dictation.UsedLocalFallback", s.UsedLocalFallback);
  f("Dictation.Lost", s.Lost);
  f("Dictation.Kept", s.Kept);
  f("Dictation.NoCapture", s.NoCapture);
  f("Dictation.Recovered", s.Recovered);
  f("Dictation.Gap", s.Gap);
  f("Dictation.RecoveredLost", s.RecoveredLost);
  f("Dictation.EmptyLost", s.EmptyLost);
  f("Dictation.Empty", s.Empty);
  f("Dictation.EmptyCloud", s.EmptyCloud);
  f("Dictation.TranslationFailed", s.TranslationFailed);
  // A new Dictation field needs its own call here, named after it, before ForEachText can reach
  // it.
  f("Dictation.TranslationUnavailable", s.TranslationUnavailable);
}

}  // namespace qv::i18n::internal
