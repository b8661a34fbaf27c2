// English texts of the spoken sections, one key per line in record order.

#include "internal/i18n/builders.h"

namespace qv::i18n {

// clang-format off

TaskStatusText enTaskStatus() {
  // Designated initializers tie each text to its field by name. C++ requires them in declaration
  // order, so this list follows the record order of TaskStatusText, and a field left out gets its
  // default instead of a text. The seven texts are short labels, mostly single words; Pending and
  // Unknown are phrases. None carries a placeholder, so the Chinese texts must carry none either
  // for the placeholder check between languages to agree.
  return {
      .Running = "Running",
      .Pending = "Waiting for confirmation",
      .Cancelling = "Cancelling",
      .Stopped = "Stopped",
      .Done = "Done",
      .Failed = "Failed",
      .Unknown = "Could not be confirmed",
  };
}

// TimeFmt and DateFmt use bracketed argument indices, so this text and its translation can order
// the same arguments differently. In TimeFmt, argument 1 is a string and 2 and 3 are integers, the
// third zero-padded to two digits; in DateFmt, 1 and 3 are strings and 2 is an integer. Counts of
// one have their own texts (OneHour, OneMinute, OneSecond) beside the %d plural forms. Separator
// is two characters, a full stop and a space. NoModel and ModelUnreachable are complete sentences
// without placeholders.
LocalText enLocal() {
  return {
      .TimeFmt = "It's %[2]d:%02[3]d %[1]s",
      .Morning = "a.m.",
      .Afternoon = "p.m.",
      .DateFmt = "Today is %[3]s, %[1]s %[2]d",
      .January = "January",
      .February = "February",
      .March = "March",
      .April = "April",
      .May = "May",
      .June = "June",
      .July = "July",
      .August = "August",
      .September = "September",
      .October = "October",
      .November = "November",
      .December = "December",
      .Sunday = "Sunday",
      .Monday = "Monday",
      .Tuesday = "Tuesday",
      .Wednesday = "Wednesday",
      .Thursday = "Thursday",
      .Friday = "Friday",
      .Saturday = "Saturday",
      .DiskFmt = "The system disk has %d GB free of %d GB",
      .DiskUnknown = "I couldn't read the disk space",
      .HoursFmt = "%d hours",
      .OneHour = "1 hour",
      .MinutesFmt = "%d minutes",
      .OneMinute = "1 minute",
      .SecondsFmt = "%d seconds",
      .OneSecond = "1 second",
      .ReminderSetFmt = "OK, I'll remind you in %s",
      .ReminderSetThingFmt = "OK, in %s I'll remind you: %s",
      .ReminderDueFmt = "Your %s timer is up",
      .ReminderDueThingFmt = "Reminder: %s",
      .ReminderLateFmt = "%s, due %s ago",
      .Separator = ". ",
      .RemindersCancelledFmt = "Cancelled %d reminders",
      .NoReminders = "There are no reminders",
      .ReminderTooManyFmt = "You can have at most %d reminders",
      .ReminderTooLongFmt = "Reminders can be at most %d hours away",
      .NoModel = "No model is set up, so I can't do that. I can still tell the time, check the disk and set reminders. Set one up in Settings.",
      .ModelUnreachable = "The model can't be reached right now, so I can't do that. The time, date and reminders still work.",
  };
}

// Truncated begins with a space and has no placeholder, so it reads as a suffix joined onto
// another text rather than a sentence of its own. Read, Continue and their Legacy variants are
// lowercase phrases with no final stop. ReadHint quotes the Read phrase word for word, so changing
// Read without ReadHint would make the hint name a phrase that no longer matches. FreshFmt and
// HistoricalFmt take one string each, and LossFmt one integer.
AttentionText enAttention() {
  return {
      .FreshFmt = "A plugin reports: %s.",
      .HistoricalFmt = "A plugin previously reported: %s. Its status is unknown.",
      .Truncated = " (shortened)",
      .LossFmt = "Another %d perception notices were not retained.",
      .NotSaved = "Perception state was not saved; a restart may repeat or drop notices.",
      .SaveRecovered = "Saving perception state works again.",
      .SnapshotInvalid = "Perception history could not be read. Notices are kept in memory only; check it and restart.",
      .Read = "read perception notices",
      .Continue = "continue perception notices",
      .Empty = "There are no unread perception notices.",
      .NoMore = "You have read every retained perception notice.",
      .Busy = "I am answering. Ask for perception notices again afterwards.",
      .ReadHint = "Say ‘read perception notices’ to read retained unread events.",
      .ReadLegacy = "read sensory notices",
      .ContinueLegacy = "continue sensory notices",
  };
}

// The four Consent Fmt texts each take one string and end by asking the user to say the action
// back. PhraseWrite, PhraseOverwrite and PhraseDelete are the bare lowercase verbs create,
// overwrite and delete, the same verbs those Fmt texts use. RuntimeUnavailable is a lowercase
// fragment with no full stop, unlike the sentences around it. StoppedFmt and TaskEndedFmt take two
// strings, the second in parentheses. StillRunningFmt takes one integer, and FailedReasonFmt and
// PerceptionHandoffFailedFmt take one string each.
VoiceText enVoice() {
  return {
      .ConsentWrite = "This step writes a file.",
      .ConsentDelete = "This step deletes a file.",
      .ConsentCommand = "This step runs a command.",
      .ConsentGeneric = "This step needs your confirmation.",
      .ConsentWriteFmt = "About to create: %s. Say back what I am about to do.",
      .ConsentOverwriteFmt = "About to overwrite: %s, and the current text is gone. Say back what I am about to do.",
      .ConsentDeleteFmt = "About to delete: %s. Say back what I am about to do.",
      .ConsentDeleteTreeFmt = "About to delete the folder: %s, and everything in it. Say back what I am about to do.",
      .ConsentExpired = "I did not do it.",
      .ConsentCancelled = "Okay, leaving it.",
      .PhraseWrite = "create",
      .PhraseOverwrite = "overwrite",
      .PhraseDelete = "delete",
      .HeldAsk = "This content comes from a local file. Send it to the model?",
      .RuntimeUnavailable = "the model is not connected yet",
      .FailedReasonFmt = "Failed: %s",
      .CreditExhausted = "The trial credit is used up",
      .ProviderRefusedPayment = "The model service says the account is out of credit",
      .SignInExpired = "The sign-in expired. Sign in again.",
      .Cancelled = "Cancelled.",
      .Unfinished = "It did not finish; the reason is in the window.",
      .StoppedFmt = "Stopped %s (%s).",
      .StillRunningFmt = "%d more still running.",
      .TaskEndedFmt = "Background task finished: %s (%s)",
      .RememberAsk = "What should I remember?",
      .MemoryOff = "Memory is off.",
      .RememberFailed = "I could not save that; try again later.",
      .RememberSaved = "Noted.",
      .RememberDuplicate = "That is already noted.",
      .PerceptionHandoffFailedFmt = "Could not hand the observation to the background: %s",
      .ThreadNotSaved = "This conversation could not be saved.",
      .ThreadPartlyLost = "Part of the conversation could not be read and was skipped.",
      .ThreadCleared = "The conversation is cleared.",
      .ThreadBusy = "It is answering; clear it once this turn ends.",
      .SessionBusy = "The previous turn is still closing. Try again shortly.",
      .ThreadUnreadable = "The last conversation could not be read; starting empty.",
  };
}

// Each nested pair states one sentence twice: Bare has no placeholder, and With adds a single %s
// in parentheses right after "failed", with the rest of the wording identical, so an edit to one
// member needs the same edit to the other. The plain CloudDroppedFmt takes one integer.
// OfficialNoCredit and OfficialSignedOut are lowercase fragments with no stop. EchoOff,
// SpeechErrorEnded and SpeechErrorEndedByDevice also end without a full stop, unlike the sentences
// around them.
SpeechText enSpeech() {
  return {
      .SliceEmpty = "No audio in this sentence; using the on-device transcript.",
      .CloudEmptyIgnored = "Online recognition found nothing here; ignored.",
      .CloudPausedNoLocal =
          "Online recognition stopped; there is no on-device model, so the rest is not heard.",
      .CloudFailedNoLocal =
          {
              .Bare = "Online recognition failed; there is no on-device model, so this sentence is lost.",
              .With = "Online recognition failed (%s); there is no on-device model, so this sentence is lost.",
          },
      .CloudPausedLocal = "Online recognition stopped; on-device until the next session.",
      .CloudFailedLocal =
          {
              .Bare = "Online recognition failed; using the on-device transcript.",
              .With = "Online recognition failed (%s); using the on-device transcript.",
          },
      .CloudDroppedFmt = "Dropped %d online transcripts.",
      .CloudLostKept =
          {
              .Bare = "Online recognition failed; this sentence was not transcribed, and its audio is kept on this computer.",
              .With = "Online recognition failed (%s); this sentence was not transcribed, and its audio is kept on this computer.",
          },
      .SpeakFailedNoLocal =
          {
              .Bare = "Online speech failed; there is no on-device voice, so this part is silent.",
              .With = "Online speech failed (%s); there is no on-device voice, so this part is silent.",
          },
      .SpeakInterrupted = "Speech was cut off.",
      .SpeakPaused = "Online speech stopped; on-device until the next session.",
      .SpeakFailedLocal =
          {
              .Bare = "Online speech failed; using the on-device voice.",
              .With = "Online speech failed (%s); using the on-device voice.",
          },
      .SpeakTruncated = "The reply was too long; part of it was not spoken.",
      .InputBacklog = "Some speech results were not processed. Please say it again.",
      .GuardOff = "False-trigger protection is off: no sound model, so a cough may still interrupt.",
      .SpeakIncomplete = "Speech was interrupted; the full text is in the conversation.",
      .OfficialNoCredit = "out of credit",
      .OfficialSignedOut = "signed out",
      .EchoOff = "Echo cancellation is off",
      .EchoRestarted = "Some sound was lost and echo cancellation started over. If this keeps happening, end the conversation and start it again.",
      .VoiceAuthOff = "Voice confirmation is off; confirm with a click instead.",
      .SpeechErrorDevice = "The microphone or speaker failed.",
      .SpeechErrorCloseUnconfirmed = "It is not confirmed that the microphone closed. Check it now.",
      .SpeechLastSessionCapture = "The last session ended on a recording error; background tasks may still be running.",
      .SpeechLastSessionRecognition = "The last session ended on a recognition error; background tasks may still be running.",
      .SpeechLastSessionUnknown = "The last session ended on an error; background tasks may still be running.",
      .SpeechLastSessionRoute = "The last session ended because the device switch did not recover; background tasks may still be running.",
      .SpeechErrorEnded = "The last session ended on an error",
      .SpeechDiagnosticsUnavailable = "Voice failure records are unavailable; later errors may not be traceable.",
      .SpeechErrorCloseFailed = "The microphone could not be closed. Check it now.",
      .SpeechErrorEndedByDevice = "The session ended because the audio device failed",
  };
}

// Besides %s, this section uses %w and %v placeholders, several placed after a colon at the end of
// a sentence. SaveRestoreFailed carries two %v, and PlanASRCloudKeyMissing and
// PlanTTSCloudKeyMissing two %s each. AuditionWriteFailed and AuditionPlayFailed end in a colon
// and a space with no placeholder, so whatever follows is joined on after them. ModelsNotAssembled
// has no final stop. Any placeholder kept here needs its twin in the Chinese text for the
// placeholder check to agree.
NoticeText enNotice() {
  return {
      .SettingsBusy = "Settings are being saved. Try again shortly.",
      .StartupUnavailable = "Opening at login needs the installed program. Run the program scripts/run.sh builds.",
      .LaunchAtLoginFailed = "Could not change startup. Check the startup applications in the system's settings.",
      .LaunchAtLoginSaveFailed = "The login startup setting could not be saved.",
      .LaunchAtLoginRestoreFailed = "Could not restore startup. Check the system startup applications.",
      .DockSaveFailed = "The Dock setting could not be saved.",
      .CloudVoiceNoKey = "The online voice has no key, so the on-device voice speaks instead",
      .CloudVoiceInvalid = "The online speech configuration is invalid, so the on-device voice speaks instead",
      .WorkspaceFailed = "The default workspace could not be created. Fill one in yourself.",
      .ModelRootInvalid = "The on-device model location is invalid. Reinstall the app.",
      .ModelDirUnwritable = "The model folder cannot be written. Check disk permissions or free space.",
      .ConfigMustBeFixed = "Fix the configuration file first, or the settings page overwrites it.",
      .ConfigRepairedRestart = "The configuration file is fixed. Restart the app to use it.",
      .ModelsNotAssembled = "The model folder is not connected",
      .ConfigFileInvalid = "The configuration file is invalid. Repair it, then restart the app.",
      .SegmenterUnavailable = "The on-device sentence model is unavailable. Reinstall the app.",
      .CleanupUnconfirmed = "Cleanup could not be confirmed: %w",
      .SensitivePathsInvalid = "The sensitive path settings are invalid. Repair the configuration file yourself.",
      .MemoryDirUnset = "The memory folder is not set, so memory is off.",
      .MemoryDirCreateFailed = "Could not create the memory folder: %w",
      .WorkspaceInitFailed = "The workspace could not be set up.",
      .AudioDeviceFailed = "The audio device could not be opened.",
      .LocalModelFailed = "The speech model could not be loaded. Reinstall the app.",
      .SpeechEngineFailed = "The speech engine could not start.",
      .RuntimeInitFailed = "The reasoning engine could not start.",
      .WindowClosed = "The window is closed, so the settings did not take effect.",
      .VaultPartialMigration = "Some old keys could not be read; the app will retry next launch.",
      .KeychainInMemory = "No keyring (Secret Service) is available: keys you type are kept only until the app quits.",
      .PlanASRCloudKeyMissing = "%s is missing %s; recognition is unavailable.",
      .PlanASRUnavailable = "No on-device recognition model is downloaded, and no online model is available.",
      .PlanTTSCloudKeyMissing = "%s is missing %s; the voice is unavailable.",
      .PlanTTSLocalMissing = "The on-device speech model is not downloaded.",
      .PlanReadAloudUnavailable = "Recognition is unavailable, so replies are not spoken either.",
      .PlanASRSignInNone = "Sign in to use Quenlith recognition.",
      .PlanTTSSignInNone = "Sign in to use Quenlith voice.",
      .PlanASRStandIn = "Using online recognition, billed to your balance, until the on-device model is installed; then it switches back.",
      .PlanTTSStandIn = "Using the online voice, billed to your balance, until the on-device voice is installed; then it switches back.",
      .SaveStopFailed = "The previous run did not stop, so the settings were not saved. Quit and start again: %w",
      .SaveRestoreFailed = "The new settings would not start (%v), and neither would the old ones (%v). Quit and start again",
      .SaveNotApplied = "The settings were not saved; the old settings keep running: %w",
      .SaveInstallFailed = "The window could not take the new settings: %w",
      .SaveVoiceFailed = "The voice did not take effect: %w",
      .SaveCommitFailed = "The new settings are in place but the window state was not updated: %w",
      .SavePersistFailed = "The settings took effect but were not all saved: %w",
      .SaveReopenFailed = "The microphone could not be reopened: %w",
      .SaveConversationModelFailed = "The conversation model is unavailable; the settings were not saved: %w",
      .AuditionNoAudio = "There is no audition audio to play",
      .AuditionWriteFailed = "The audition file could not be written: ",
      .AuditionNetworkFailed = "Cannot reach the service. Try again.",
      .AuditionPlayerMissing = "The system player is unavailable",
      .AuditionPlayFailed = "The system player could not play the file: ",
      .AuditionKeyMissing = "Fill in the key to preview this voice.",
      .AuditionInvalidConfig = "The voice settings are invalid, so the preview cannot play.",
  };
}

// None of these texts takes a placeholder. Start and Stop are short labels, and Listening and
// Polishing end in a single ellipsis character, not three full stops. Five texts, Copied through
// Unpermitted, give a reason followed by "Copied.". Every text from PartlyPolished to the end
// carries no final stop.
DictationText enDictation() {
  return {
      .Start = "Start dictation",
      .Stop = "Stop dictation",
      .Listening = "Listening…",
      .Polishing = "Polishing…",
      .Copied = "No field to type into. Copied.",
      .NotLanded = "The field did not take it. Copied.",
      .TargetChanged = "Switched apps. Copied.",
      .Blocked = "A secure field. Copied.",
      .Unpermitted = "Needs the accessibility bus and XTest. Copied.",
      .PartlyPolished = "Kept the original text without editing",
      .UsedLocalFallback = "Edited on this computer instead",
      .Lost = "Not written, not copied",
      .Kept = "The clipboard was busy and is left as it was; the text is in Dictation history",
      .NoCapture = "Turn the microphone on first",
      .Recovered = "Interrupted; retyped from the recording",
      .Gap = "Interrupted; some of this may be missing",
      .RecoveredLost = "Online recognition broke off; filled in from the recording",
      .EmptyLost = "Online recognition failed; the recording is kept",
      .Empty = "Nothing was recognized; nothing written",
      .EmptyCloud = "Online recognition returned no text; nothing written",
      .TranslationFailed = "Translation failed; nothing written",
      .TranslationUnavailable = "Cloud enhancement is off; nothing written",
  };
}

// clang-format on

}  // namespace qv::i18n
