// The Usage tab's drawing: the title with the currency, the period, the cards, the day calendar,
// the hour grid, the model table and the speech lines.

#include <algorithm>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/desktop/account/usageview.h"

namespace qv::desktop {
namespace {

// Caps the model rows drawn between the table header and the total. With eight models, six rows
// appear and a "more" line reports the other two (8 − 6).
constexpr size_t modelRowsShown = 6;

// Widths of the four right-aligned number columns of the model table. One set is shared by every
// row so the header, the model rows and the total line up.
struct usageCols {
  float input = 0, output = 0, cost = 0, calls = 0;
};

// Holds references to the context, messages and palette for one usagePage call, plus the text
// scale read once at construction. Every font size it sets is a base size multiplied by that
// scale.
class pageDrawer {
 public:
  pageDrawer(ui::Ctx& c, const i18n::Messages& m, const instrumentPalette& pal)
      : c_(c), m_(m), pal_(pal), scale_(c.TextScale()) {}

  // Callers pass unscaled points and the scale is applied here: 12 points at a text scale of 1.5
  // draws at 18.
  ui::El text(std::string_view s, float pt, ui::Color colour) {
    return c_.Text(s).FontSize(pt * scale_).Color(colour);
  }
  ui::El small(std::string_view s) { return text(s, 12, pal_.faint); }
  ui::El bold(std::string_view s) { return c_.Text(s).Bold().FontSize(14 * scale_); }

  // Lays the cards out three to a row. Each card starts at zero width and grows, so the cards in a
  // row share its width equally whatever their text, and a short last row (the seventh of seven
  // cards) stretches across the whole width.
  void cards(const std::vector<usageCard>& cards) {
    c_.Column([&] {
        for (size_t row = 0; row < cards.size(); row += 3) {
          c_.Row([&] {
              // The bound stops the last row at the end of the list when the count is not a
              // multiple of three.
              for (size_t i = row; i < std::min(row + 3, cards.size()); ++i) {
                const usageCard& card = cards[i];
                // Keys each card by its position in the list, so the key follows order, not the
                // card's label.
                c_.Key(Cat("card-", i));
                c_.Column([&] {
                    small(card.Label);
                    // Only the value line takes the warning colour; label and note stay faint.
                    text(card.Value, 16, card.Warn ? pal_.warning : pal_.text).Bold();
                    small(card.Note);
                  })
                    .Width(0)
                    .Grow()
                    .Gap(1)
                    .Padding(7, 9)
                    .Radius(8)
                    .Background(pal_.surface);
              }
            })
              .FillWidth()
              .Gap(7);
        }
      })
        .FillWidth()
        .Gap(7);
  }

  // Measures every weekday label at the small size, keeps the widest and adds 6 for spacing. The
  // label column then has one width in all seven rows, so every row's cells start at the same x.
  float labelWidth() {
    float w = 0;
    for (std::string_view day : weekdays()) {
      w = std::max(w, c_.MeasureText(day, 12 * scale_).W);
    }
    return w + 6;
  }

  // Seven weekday rows of `perRow` cells; cell (d, k) shows values[index(d, k)].
  void heatMap(const std::vector<double>& values, int perRow, float cellHeight, int scale,
               double largest, const std::function<size_t(int, int)>& index) {
    // Measured once before the rows are drawn rather than once per row.
    float labelW = labelWidth();
    std::vector<std::string> labels = weekdays();
    c_.Column([&] {
        for (int d = 0; d < 7; ++d) {
          c_.Key(Cat("weekday-", d));
          c_.Row([&] {
              small(labels[d]).Width(labelW);
              c_.Row([&] {
                  for (int k = 0; k < perRow; ++k) {
                    size_t i = index(d, k);
                    // An index past the end of the values draws as zero, the lowest shade, instead
                    // of reading outside the vector.
                    double v = i < values.size() ? values[i] : 0;
                    c_.Key(Cat("cell-", k));
                    // Cells have no set width and all grow, so however many cells a row has, they
                    // split its width evenly.
                    c_.Row()
                        .Grow()
                        .Height(cellHeight)
                        .Radius(2)
                        .Background(heatColour(heatShade(v, scale, largest), pal_));
                  }
                })
                  .Grow()
                  .Gap(2);
            })
              .FillWidth()
              .Gap(4)
              .Align(ui::Align::Center);
        }
      })
        .FillWidth()
        .Gap(2);
  }

  // Measures each number column's widest string across the given lines at the 14-point body size,
  // then adds 8. The header is measured at 14 though drawn at 12, so its labels fit their columns.
  usageCols colsFor(const std::vector<usageModelLine>& lines) {
    usageCols cols;
    auto widest = [&](float* w, std::string_view s) {
      *w = std::max(*w, c_.MeasureText(s, 14 * scale_).W);
    };
    for (const usageModelLine& l : lines) {
      widest(&cols.input, l.Input);
      widest(&cols.output, l.Output);
      widest(&cols.cost, l.Cost);
      widest(&cols.calls, l.Calls);
    }
    cols.input += 8;
    cols.output += 8;
    cols.cost += 8;
    cols.calls += 8;
    return cols;
  }

  // The name part grows into the free width and shrinks behind an ellipsis when space runs out.
  // The number cells therefore keep the widths from colsFor and stay right-aligned.
  void modelRow(const usageModelLine& l, bool header, const usageCols& cols) {
    float pt = header ? 12 : 14;
    ui::Color colour = header ? pal_.faint : pal_.text;
    c_.Row([&] {
        c_.Row([&] {
            text(l.Name, pt, colour).Ellipsis().Shrink();
            // Unpriced rows get a small warning badge after the name.
            if (l.Unpriced) {
              c_.Row([&] { text(m_.Settings.UsageUnpriced, 11, pal_.warning); })
                  .Padding(1, 5)
                  .Radius(4)
                  .Background(pal_.surface);
            }
          })
            .Grow()
            .Align(ui::Align::Center)
            .Gap(4);
        auto cell = [&](std::string_view s, float w) {
          c_.Row([&] { text(s, pt, colour); }).Width(w).Justify(ui::Justify::End);
        };
        // Input and output are drawn only when non-empty. The growing name part takes the freed
        // width, so cost and calls still end at the right edge, in line with other rows.
        if (!l.Input.empty()) cell(l.Input, cols.input);
        if (!l.Output.empty()) cell(l.Output, cols.output);
        cell(l.Cost, cols.cost);
        cell(l.Calls, cols.calls);
      })
        .FillWidth()
        .Gap(6)
        .Align(ui::Align::Center)
        .Padding(4, 0);
  }

 private:
  // Splits the comma list into exactly seven labels: missing entries stay empty and extra ones are
  // dropped. "Mo,Tu" yields Mo, Tu and five blank labels, so heatMap can index labels[d] for d up
  // to 6.
  std::vector<std::string> weekdays() const {
    std::vector<std::string> out(7);
    std::vector<std::string_view> parts = Split(m_.Settings.UsageWeekdays, ",");
    for (size_t i = 0; i < out.size() && i < parts.size(); ++i) out[i] = std::string(parts[i]);
    return out;
  }

  ui::Ctx& c_;
  const i18n::Messages& m_;
  const instrumentPalette& pal_;
  float scale_;
};

// A row that fills the width with its first text taking the free width.
ui::El headerRow(ui::Ctx& c, const ui::Ctx::Fn& fn) {
  return c.Row(fn).FillWidth().Align(ui::Align::Center);
}

}  // namespace

// Draws the page top to bottom in a single pass, from the problem line through the speech lines.
// in.m and in.pal are dereferenced before the ledger check, so they must be set even when the
// ledger is not.
void usagePage(ui::Ctx& c, usagePageState& st, const usagePageInputs& in) {
  const i18n::Messages& m = *in.m;
  const instrumentPalette& pal = *in.pal;
  const i18n::SettingsText& t = m.Settings;
  pageDrawer d(c, m, pal);
  float scale = c.TextScale();
  // Without a ledger only the not-wired line is drawn; not even the title appears.
  if (in.ledger == nullptr) {
    c.Text(t.WindowNotWired);
    return;
  }
  const usageSnapshot& ledger = *in.ledger;
  // A caller-owned currency index takes precedence, so the switch edits it directly; otherwise the
  // page's own state holds the choice.
  int* currencyIdx = in.currencyIdx != nullptr ? in.currencyIdx : &st.currencyIdx;
  const std::string currency = usageCurrency(*currencyIdx);
  // The report is built from the period chosen in earlier frames. A click on the period switch
  // below changes st.usageRange only after this point, so the figures follow on the next frame.
  usage::Report rep = usage::BuildReport(ledger.days, in.now, st.usageRange);

  // Drawn before the title so a storage problem is the first thing read.
  if (!ledger.problem.empty()) d.text(usageProblemText(ledger.problem, m), 14, pal.warning);

  headerRow(c, [&] {
    c.Text(t.TabUsage).FontSize(20 * scale).Bold().Grow();
    ui::El money = c.Segmented(currencyIdx, {"¥", "$"}, t.UsageCurrency);
    // setCurrency is optional. It is called only when the switch reports a change, with the
    // currency string for the new index.
    if (money.Changed() && in.setCurrency) in.setCurrency(usageCurrency(*currencyIdx));
  });
  headerRow(c, [&] {
    c.Segmented(&st.usageRange, {std::string(t.UsageToday), std::string(t.UsageWeek),
                                 std::string(t.UsageMonth), std::string(t.UsageAll)});
  });
  d.small(rateLine(ledger.rate, ledger.rateKnown, ledger.rateProblem, m));
  d.cards(usageCards(ledger.rate, ledger.rateKnown, currency, rep, m));

  headerRow(c, [&] {
    d.bold(t.UsageCalendarTitle).Grow();
    d.small(t.UsageCalendarScope);
  });
  c.Segmented(&st.usageMetric, {std::string(t.UsageCalendarUsage), std::string(t.UsageCalendarHit),
                                std::string(t.UsageCalendarCost)});
  std::vector<double> days =
      calendarValues(rep.Calendar, in.now, st.usageMetric, ledger.rate, ledger.rateKnown, currency);
  // max_element needs at least one value, and calendarValues yields one per calendar cell.
  // Clamping at 0 keeps the relative scale's largest value from going negative.
  double dayMax = std::max(0.0, *std::max_element(days.begin(), days.end()));
  // The hit rate is a fraction, so it is shaded on the absolute scale; the other metrics are
  // shaded relative to the busiest day. The values run week by week, so weekday 2 of week 38 reads
  // index 38 × 7 + 2 = 268.
  d.heatMap(days, calendarWeeks, 9, st.usageMetric == metricHitRate ? heatAbsolute : heatRelative,
            dayMax, [](int row, int week) { return static_cast<size_t>(week * 7 + row); });
  d.small(t.UsageCalendarNote);

  headerRow(c, [&] {
    d.bold(t.UsageHoursTitle).Grow();
    d.small(t.UsageHoursScope);
  });
  // Flattens the report's hours row by row. Weekday 1 at hour 15 lands at 1 × 24 + 15 = 39, the
  // same index the grid's lambda computes.
  std::vector<double> hours;
  hours.reserve(7 * 24);
  for (const auto& day : rep.Hours) {
    for (int64_t v : day) hours.push_back(static_cast<double>(v));
  }
  double hourMax = std::max(0.0, *std::max_element(hours.begin(), hours.end()));
  d.heatMap(hours, 24, 11, heatRelative, hourMax,
            [](int row, int hour) { return static_cast<size_t>(row * 24 + hour); });
  d.small("0 · 6 · 12 · 18 · 23");

  // The model table.
  std::vector<usageModelLine> lines =
      usageModelLines(ledger.rate, ledger.rateKnown, currency, rep, m);
  // The last line from usageModelLines is taken as the total and removed. That leaves `lines`
  // holding only model rows for the cap and the "more" count.
  usageModelLine total = lines.back();
  lines.pop_back();
  size_t shown = std::min(lines.size(), modelRowsShown);
  usageModelLine header{std::string(t.UsageModelColumn),
                        std::string(t.UsageInput),
                        std::string(t.UsageOutput),
                        std::string(t.UsageCost),
                        std::string(t.UsageCalls),
                        false,
                        false};
  // Columns are measured over exactly what is drawn (header, shown rows and total), so a hidden
  // model's long figure cannot widen them.
  std::vector<usageModelLine> measured{header};
  measured.insert(measured.end(), lines.begin(), lines.begin() + static_cast<ptrdiff_t>(shown));
  measured.push_back(total);
  usageCols cols = d.colsFor(measured);
  headerRow(c, [&] {
    d.bold(t.UsageModelsTitle).Grow();
    if (rep.Sum.Unpriced > 0)
      d.text(Sprintf(t.UsageUnpricedMore, rep.Sum.Unpriced), 12, pal.warning);
  });
  c.Column([&] {
     d.modelRow(header, true, cols);
     for (size_t i = 0; i < shown; ++i) {
       c.Key(Cat("model-", i));
       d.modelRow(lines[i], false, cols);
     }
     // Reports how many rows the cap hid; with eight models that is 2.
     if (lines.size() > modelRowsShown) {
       d.small(Sprintf(t.UsageModelsMore, static_cast<int64_t>(lines.size() - modelRowsShown)));
     }
     // The total gets a fixed key, apart from the numbered model keys.
     c.Key("model-total");
     d.modelRow(total, false, cols);
   }).FillWidth();

  d.bold(t.UsageSpeechSection);
  c.Column([&] {
     int i = 0;
     // Speech lines are keyed by their position in the list.
     for (const usageSpeechLine& l :
          usageSpeechLines(ledger.rate, ledger.rateKnown, currency, rep, m)) {
       c.Key(Cat("speech-", i++));
       c.Row([&] {
          c.Text(l.Label).Grow();
          d.small(l.Note);
          // The amount sits right-justified in a fixed 64-unit slot, so amounts line up whatever
          // the note's width.
          c.Row([&] { c.Text(l.Amount); }).Width(64).Justify(ui::Justify::End);
        })
           .FillWidth()
           .Align(ui::Align::Center)
           .Gap(8);
     }
   })
      .FillWidth()
      .Gap(4);
  d.small(t.UsageNote);
}

}  // namespace qv::desktop
