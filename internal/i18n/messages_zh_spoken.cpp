// Chinese (simplified characters, full-width punctuation) texts of the spoken sections, one key per
// line in record order.

#include "internal/i18n/builders.h"

namespace qv::i18n {

// clang-format off

TaskStatusText zhTaskStatus() {
  // Designated initializers must follow the struct's declaration order, and a member left out
  // stays an empty string_view, which the catalog test's non-empty check rejects. Running must
  // differ from the English label because the holder tests tell tables apart by it. Pending and
  // Unknown are pinned exactly.
  return {
      .Running = "进行中",
      .Pending = "等待确认",
      .Cancelling = "正在取消",
      .Stopped = "已停止",
      .Done = "已完成",
      .Failed = "失败",
      .Unknown = "没法确认",
  };
}

// Each Fmt here must take the same arguments and verbs as its English counterpart, though the
// order may differ. Each duration unit has both a %d form and a fixed form for one, and all of
// them must be filled.
LocalText zhLocal() {
  // TimeFmt and DateFmt use explicit indexes so words can move. The time format takes a string and
  // then two integers. Chinese places them as [1] [2] [3], English puts the two numbers first, and
  // Chinese drops the zero-padded width English uses on the minute. Both formats are pinned in
  // both tables, as is Separator.
  return {
      .TimeFmt = "现在是%[1]s %[2]d 点 %[3]d 分",
      .Morning = "上午",
      .Afternoon = "下午",
      .DateFmt = "今天是%[1]s %[2]d 日，%[3]s",
      .January = "1 月",
      .February = "2 月",
      .March = "3 月",
      .April = "4 月",
      .May = "5 月",
      .June = "6 月",
      .July = "7 月",
      .August = "8 月",
      .September = "9 月",
      .October = "10 月",
      .November = "11 月",
      .December = "12 月",
      .Sunday = "星期日",
      .Monday = "星期一",
      .Tuesday = "星期二",
      .Wednesday = "星期三",
      .Thursday = "星期四",
      .Friday = "星期五",
      .Saturday = "星期六",
      .DiskFmt = "系统盘还剩 %d GB，共 %d GB",
      .DiskUnknown = "读不到磁盘空间",
      .HoursFmt = "%d 小时",
      .OneHour = "1 小时",
      .MinutesFmt = "%d 分钟",
      .OneMinute = "1 分钟",
      .SecondsFmt = "%d 秒",
      .OneSecond = "1 秒",
      .ReminderSetFmt = "好，%s后提醒你",
      .ReminderSetThingFmt = "好，%s后提醒你%s",
      .ReminderDueFmt = "你设的%s到了",
      .ReminderDueThingFmt = "提醒：%s",
      .ReminderLateFmt = "%s，%s前到点",
      .Separator = "。",
      .RemindersCancelledFmt = "已取消 %d 个提醒",
      .NoReminders = "现在没有提醒",
      .ReminderTooManyFmt = "最多只能设 %d 个提醒",
      .ReminderTooLongFmt = "提醒最长只能设 %d 小时",
      .NoModel = "还没设置模型，这件事做不了。报时、看磁盘和设提醒还能用，去设置里配一个吧。",
      .ModelUnreachable = "现在连不上模型，这件事做不了。报时、日期和提醒还能用。",
  };
}

// Read and Continue, with their legacy forms, are spoken commands matched against the user's words
// in either language. All eight phrases across both tables must therefore be distinct, with no
// phrase shared between the two commands. Each legacy form differs from its current one by a
// single character.
AttentionText zhAttention() {
  // ReadHint quotes the Read phrase word for word and is pinned exactly, so changing Read means
  // changing the hint and its pinned row too.
  return {
      .FreshFmt = "插件报告：%s。",
      .HistoricalFmt = "插件此前报告：%s。状态未知。",
      .Truncated = "（已截短）",
      .LossFmt = "另有 %d 条感知消息未保留。",
      .NotSaved = "感知状态没保存，重启后可能重复或漏掉。",
      .SaveRecovered = "感知状态恢复保存。",
      .SnapshotInvalid = "感知历史读不出来，本次只存在内存里；请检查后重启。",
      .Read = "播报感知消息",
      .Continue = "继续播报感知消息",
      .Empty = "没有未播的感知消息。",
      .NoMore = "保留的感知消息读完了。",
      .Busy = "正在回答，稍后再读感知消息。",
      .ReadHint = "说“播报感知消息”读取未播事件。",
      .ReadLegacy = "播报感官消息",
      .ContinueLegacy = "继续播报感官消息",
  };
}

// Confirmation, task, memory and thread replies. The three Phrase words are single terms, and
// PhraseOverwrite is pinned exactly.
VoiceText zhVoice() {
  // StoppedFmt takes two strings in order, StillRunningFmt one integer, and the reason formats one
  // string each, matching the English argument lists.
  return {
      .ConsentWrite = "这一步要写入文件。",
      .ConsentDelete = "这一步要删除文件。",
      .ConsentCommand = "这一步要运行命令。",
      .ConsentGeneric = "这一步需要你确认。",
      .ConsentWriteFmt = "要新建：%s。跟我说一遍你要做的事。",
      .ConsentOverwriteFmt = "要覆盖：%s，原文会没有。跟我说一遍你要做的事。",
      .ConsentDeleteFmt = "要删除：%s。跟我说一遍你要做的事。",
      .ConsentDeleteTreeFmt = "要删除目录：%s，里面的东西也会没有。跟我说一遍你要做的事。",
      .ConsentExpired = "这件事我没做。",
      .ConsentCancelled = "好，不做了。",
      .PhraseWrite = "新建",
      .PhraseOverwrite = "覆盖",
      .PhraseDelete = "删除",
      .HeldAsk = "这段内容来自本机文件，要发给模型吗？",
      .RuntimeUnavailable = "模型还没接上",
      .FailedReasonFmt = "失败原因：%s",
      .CreditExhausted = "试用额度已用完",
      .ProviderRefusedPayment = "模型服务提示账户余额不足",
      .SignInExpired = "登录已过期，请重新登录。",
      .Cancelled = "已取消。",
      .Unfinished = "没做完，原因在窗口里。",
      .StoppedFmt = "停了 %s（%s）。",
      .StillRunningFmt = "还有 %d 个在跑。",
      .TaskEndedFmt = "后台任务已结束：%s（%s）",
      .RememberAsk = "要记住什么？",
      .MemoryOff = "记忆未启用。",
      .RememberFailed = "没能记下，稍后再试。",
      .RememberSaved = "记下了。",
      .RememberDuplicate = "这条已经记过了。",
      .PerceptionHandoffFailedFmt = "感知到的这件事没能交给后台：%s",
      .ThreadNotSaved = "这段对话没能保存。",
      .ThreadPartlyLost = "部分对话读不出来，已跳过。",
      .ThreadCleared = "对话已清空。",
      .ThreadBusy = "正在回答，等这一轮结束再清空。",
      .SessionBusy = "上一轮还在收尾，稍后再试。",
      .ThreadUnreadable = "上次的对话读不出来，从空白开始。",
  };
}

// In each ReasonedText pair, Bare has no placeholder and With holds exactly one %s for the reason.
// Both tables are checked for this. All ten Bare and With texts of these pairs are pinned, except
// the Bare text of CloudFailedNoLocal.
SpeechText zhSpeech() {
  // Apart from the With forms, CloudDroppedFmt is the only text here that takes an argument, a
  // single integer.
  return {
      .SliceEmpty = "这句没有音频，改用本机识别的结果。",
      .CloudEmptyIgnored = "在线识别这里没听出内容，已忽略。",
      .CloudPausedNoLocal = "在线识别已停用；本机没有模型，后面的话听不到。",
      .CloudFailedNoLocal =
          {
              .Bare = "在线识别失败；本机没有模型，这句听不到。",
              .With = "在线识别失败（%s）；本机没有模型，这句听不到。",
          },
      .CloudPausedLocal = "在线识别已停用；下次会话前改用本机识别。",
      .CloudFailedLocal =
          {
              .Bare = "在线识别失败；改用本机识别的文字。",
              .With = "在线识别失败（%s）；改用本机识别的文字。",
          },
      .CloudDroppedFmt = "丢弃了 %d 句在线识别结果。",
      .CloudLostKept =
          {
              .Bare = "在线识别失败；这句没有转写，录音保存在这台电脑上。",
              .With = "在线识别失败（%s）；这句没有转写，录音保存在这台电脑上。",
          },
      .SpeakFailedNoLocal =
          {
              .Bare = "在线播报失败；本机没有语音模型，这部分不播报。",
              .With = "在线播报失败（%s）；本机没有语音模型，这部分不播报。",
          },
      .SpeakInterrupted = "播报被打断了。",
      .SpeakPaused = "在线播报已停用；下次会话前改用本机语音。",
      .SpeakFailedLocal =
          {
              .Bare = "在线播报失败；改用本机语音。",
              .With = "在线播报失败（%s）；改用本机语音。",
          },
      .SpeakTruncated = "回答太长，有一部分没有读出来。",
      .InputBacklog = "有些语音结果没来得及处理，请再说一遍。",
      .GuardOff = "防误触已关闭：没有声音模型，咳嗽也可能打断播报。",
      .SpeakIncomplete = "播报被打断了，完整内容在对话里。",
      .OfficialNoCredit = "余额不足",
      .OfficialSignedOut = "登录已过期",
      .EchoOff = "回声消除已关闭",
      .EchoRestarted = "有一段声音丢失，回声消除已重新开始。如果经常这样，请结束对话后重新开始。",
      .VoiceAuthOff = "语音确认已关闭，请改用点击确认。",
      .SpeechErrorDevice = "麦克风或扬声器出错了。",
      .SpeechErrorCloseUnconfirmed = "没法确认麦克风已关闭，请马上检查。",
      .SpeechLastSessionCapture = "上次会话因录音出错而结束；后台任务可能仍在运行。",
      .SpeechLastSessionRecognition = "上次会话因识别出错而结束；后台任务可能仍在运行。",
      .SpeechLastSessionUnknown = "上次会话因出错而结束；后台任务可能仍在运行。",
      .SpeechLastSessionRoute = "上次会话因设备切换没能恢复而结束；后台任务可能仍在运行。",
      .SpeechErrorEnded = "上次会话因出错而结束",
      .SpeechDiagnosticsUnavailable = "语音故障记录不可用，之后的错误可能无法追查。",
      .SpeechErrorCloseFailed = "麦克风没能关闭，请马上检查。",
      .SpeechErrorEndedByDevice = "音频设备出错，会话已结束",
  };
}

// %w and %v count as placeholders in the catalog test, because any letter after '%' is a verb.
// SaveRestoreFailed takes two %v, as arguments 1 and 2 in both tables, and is pinned exactly, as
// are WindowClosed and several others.
NoticeText zhNotice() {
  // Texts ending in a colon, such as AuditionWriteFailed and AuditionPlayFailed, carry no
  // placeholder. The pinned English AuditionWriteFailed likewise ends in ": ". The secret-store
  // notice uses 密钥环 because 钥匙串 is banned in both tables.
  return {
      .SettingsBusy = "正在保存设置，请稍后再试。",
      .StartupUnavailable = "开机启动需要安装好的程序，请运行 scripts/run.sh 构建的程序。",
      .LaunchAtLoginFailed = "没能更改开机启动，请检查系统设置里的开机启动程序。",
      .LaunchAtLoginSaveFailed = "开机启动设置没能保存。",
      .LaunchAtLoginRestoreFailed = "没能恢复开机启动，请检查系统开机启动程序。",
      .DockSaveFailed = "程序坞设置没能保存。",
      .CloudVoiceNoKey = "在线语音没有 Key，改用本机语音播报",
      .CloudVoiceInvalid = "在线语音配置无效，改用本机语音播报",
      .WorkspaceFailed = "没能创建默认工作目录，请自己填一个。",
      .ModelRootInvalid = "本机模型位置无效，请重新安装应用。",
      .ModelDirUnwritable = "模型文件夹无法写入，请检查磁盘权限或剩余空间。",
      .ConfigMustBeFixed = "请先修好配置文件，否则设置页会覆盖它。",
      .ConfigRepairedRestart = "配置文件已修好，重启应用后生效。",
      .ModelsNotAssembled = "模型文件夹没有接上",
      .ConfigFileInvalid = "配置文件无效，请修好后重启应用。",
      .SegmenterUnavailable = "本机断句模型不可用，请重新安装应用。",
      .CleanupUnconfirmed = "资源清理未能确认：%w",
      .SensitivePathsInvalid = "敏感路径设置无效，请自己修好配置文件。",
      .MemoryDirUnset = "没有设置记忆文件夹，记忆已关闭。",
      .MemoryDirCreateFailed = "无法创建记忆文件夹：%w",
      .WorkspaceInitFailed = "工作目录没能准备好。",
      .AudioDeviceFailed = "音频设备打不开。",
      .LocalModelFailed = "语音模型加载失败，请重新安装应用。",
      .SpeechEngineFailed = "语音引擎没能启动。",
      .RuntimeInitFailed = "推理引擎没能启动。",
      .WindowClosed = "窗口已关闭，设置没有生效。",
      .VaultPartialMigration = "部分旧 Key 读不出来，下次启动时会再试。",
      .KeychainInMemory = "没有可用的密钥环（Secret Service）：输入的 Key 只保留到程序退出。",
      .PlanASRCloudKeyMissing = "%s 缺少 %s，语音识别不可用。",
      .PlanASRUnavailable = "没有下载本机识别模型，也没有可用的在线模型。",
      .PlanTTSCloudKeyMissing = "%s 缺少 %s，语音播报不可用。",
      .PlanTTSLocalMissing = "本机语音模型还没下载。",
      .PlanReadAloudUnavailable = "语音识别不可用，回答也不会读出来。",
      .PlanASRSignInNone = "官方识别需要登录才能使用。",
      .PlanTTSSignInNone = "官方播报需要登录才能使用。",
      .PlanASRStandIn = "本机模型装好之前先用在线识别（从余额扣费），装好后自动切回。",
      .PlanTTSStandIn = "本机语音装好之前先用在线语音（从余额扣费），装好后自动切回。",
      .SaveStopFailed = "上一次运行没有停下，设置没有保存；请退出重开：%w",
      .SaveRestoreFailed = "新设置起不来（%v），旧设置也起不来（%v）；请退出重开",
      .SaveNotApplied = "设置没有保存，已按原来的设置继续运行：%w",
      .SaveInstallFailed = "窗口没能接上新设置：%w",
      .SaveVoiceFailed = "音色没有生效：%w",
      .SaveCommitFailed = "新设置已接上，但窗口状态没更新：%w",
      .SavePersistFailed = "设置已生效，但没全部保存：%w",
      .SaveReopenFailed = "麦克风没能重新打开：%w",
      .SaveConversationModelFailed = "对话模型不可用，设置没有保存：%w",
      .AuditionNoAudio = "没有可播放的试听音频",
      .AuditionWriteFailed = "写不出试听文件：",
      .AuditionNetworkFailed = "连不上服务，请再试一次。",
      .AuditionPlayerMissing = "系统播放器不可用",
      .AuditionPlayFailed = "系统播放器没能播放：",
      .AuditionKeyMissing = "填好 Key 才能试听这个音色。",
      .AuditionInvalidConfig = "语音设置无效，无法试听。",
  };
}

// Dictation.Start is read through the holder test and must match this table there. Unpermitted is
// pinned exactly.
DictationText zhDictation() {
  // None of these texts take arguments, so their English counterparts must have no placeholders
  // either.
  return {
      .Start = "开始听写",
      .Stop = "结束听写",
      .Listening = "正在听…",
      .Polishing = "正在整理…",
      .Copied = "没有可输入的地方，已复制。",
      .NotLanded = "输入框没接收，已复制。",
      .TargetChanged = "已切换应用，已复制。",
      .Blocked = "这是安全输入框，已复制。",
      .Unpermitted = "需要辅助功能总线和 XTest，已复制。",
      .PartlyPolished = "保留了原文，没有整理",
      .UsedLocalFallback = "改在本机整理",
      .Lost = "没有输入，也没有复制",
      .Kept = "剪贴板没有响应，已保持原样；文字在听写历史里",
      .NoCapture = "请先打开麦克风",
      .Recovered = "中断过，已按录音重新输入",
      .Gap = "中断过，可能缺了一部分",
      .RecoveredLost = "在线识别中断，已按录音补全",
      .EmptyLost = "在线识别失败，录音已保留",
      .Empty = "什么都没识别到，没有输入",
      .EmptyCloud = "在线识别没有返回文字，没有输入",
      .TranslationFailed = "翻译失败，没有输入",
      .TranslationUnavailable = "云端增强已关闭，没有输入",
  };
}

// clang-format on

}  // namespace qv::i18n
