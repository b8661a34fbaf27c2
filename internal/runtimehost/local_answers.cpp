// Three questions the host answers itself, without a language model: the time, the date and the
// free space of the system disk. The answer goes into the transcript and is spoken when nothing
// else is.

#include "internal/runtimehost/local_answers.h"

#include "internal/base/gofmt.h"
#include "internal/runtimehost/host.h"

namespace qv::runtimehost {

// Counts January and February as the last months of the previous year, so a leap day is the last
// day of its year. The era is rounded toward minus infinity for negative years, and an era is
// 146097 days. Adding 4 makes day 0 come out as 4, Thursday in the Sunday-first numbering.
int weekday(int year, int month, int day) {
  // Days since 1970-01-01 (a Thursday) by the civil-from-days inverse.
  int y = year - (month <= 2 ? 1 : 0);
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  long days = static_cast<long>(era) * 146097 + doe - 719468;
  long w = (days + 4) % 7;
  // `%` is negative for days before day 0, so seven is added back to keep the range 0 to 6.
  return static_cast<int>(w < 0 ? w + 7 : w);
}

std::string timeLine(const CivilTime& t, const i18n::LocalText& local) {
  // Hour 0 takes the morning word and dial 12. Hour 12 takes the afternoon word and dial 12, and
  // hour 13 gives dial 1.
  std::string_view period = t.hour <= 11 ? local.Morning : local.Afternoon;
  int dial = t.hour % 12;
  if (dial == 0) dial = 12;
  return Sprintf(local.TimeFmt, period, dial, t.minute);
}

std::string dateLine(const CivilTime& t, const i18n::LocalText& local) {
  const std::string_view months[12] = {
      local.January, local.February, local.March,     local.April,   local.May,      local.June,
      local.July,    local.August,   local.September, local.October, local.November, local.December,
  };
  const std::string_view days[7] = {local.Sunday,   local.Monday, local.Tuesday, local.Wednesday,
                                    local.Thursday, local.Friday, local.Saturday};
  // Expects a month from 1 to 12; the weekday indexes the Sunday-first table directly.
  return Sprintf(local.DateFmt, months[t.month - 1], t.day, days[weekday(t.year, t.month, t.day)]);
}

Error Host::answerQuery(uint64_t generation, localQuery query) {
  const i18n::Messages m = messages();
  const i18n::LocalText& local = m.Local;
  std::string line;
  switch (query) {
    case localQuery::queryTime:
      line = timeLine(InLocalZone(now->Now()), local);
      break;
    case localQuery::queryDate:
      line = dateLine(InLocalZone(now->Now()), local);
      break;
    case localQuery::queryDisk: {
      // Without a reader the answer is the same as for a reader that fails.
      Result<diskSpace> space = diskFree ? diskFree("/") : Result<diskSpace>(errNoDiskReader);
      if (!space) {
        line = std::string(local.DiskUnknown);
      } else {
        // Shifting by 30 gives whole gibibytes rounded down, so 1.9 GiB free reads 1.
        line = Sprintf(local.DiskFmt, space->free >> 30, space->total >> 30);
      }
      break;
    }
    default:
      // Any other query writes nothing and still reports no error.
      return nullptr;
  }
  answerLocally(generation, line);
  return nullptr;
}

void Host::answerLocally(uint64_t generation, std::string_view line) {
  withSession(generation, [&] {
    // A local answer drops any pending remember question, so the next utterance is not taken as
    // the thing to remember.
    clearPendingRemember();
    state->AppendTranscript("system", std::string(line));
    bool inFlight;
    {
      std::lock_guard<std::mutex> lock(mu);
      inFlight = running;
    }
    // Spoken only when no run is in flight and nothing is being said; otherwise the line is only
    // written.
    if (!inFlight && !state->Snapshot().Speaking) sayLine(line);
  });
  // Called outside the session block, so it runs even when the generation is no longer current.
  offerReminders();
}

}  // namespace qv::runtimehost
