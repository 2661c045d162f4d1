// The advanced search editor's model over a fake search state on a manual main queue: the draft
// binding, the builder buttons, the date filter and its starting dates in the caller's calendar, the
// generated query, Apply and Cancel, and the strict-mode note.
#include "ui/search/SearchQueryEditorModel.h"

#include <gtest/gtest.h>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/MainQueueTestSupport.h"
#include "ui/search/FakeSearchDraftSource.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Mode = SearchQueryEditorModel::DateFilterMode;
using Date = SearchQueryEditorModel::Date;

using FakeDraftSource = testing_support::FakeSearchDraftSource;

// Each call makes a new calendar that owns its zone, so the model can be given one to keep while
// the fixture uses another for its own dates.
std::unique_ptr<icu::Calendar> calendarIn(const char* zoneId) {
  UErrorCode status = U_ZERO_ERROR;
  auto calendar = std::make_unique<icu::GregorianCalendar>(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zoneId)), status);
  EXPECT_TRUE(U_SUCCESS(status));
  return calendar;
}

Date localTime(const icu::Calendar& calendar, int year, int month, int day, int hour, int minute) {
  std::unique_ptr<icu::Calendar> copy(calendar.clone());
  // Clearing first removes the current time held by the copy, milliseconds included, so that equal
  // wall-clock times give equal instants. The month is passed from 1 and stored from 0.
  copy->clear();
  copy->set(year, month - 1, day, hour, minute, 0);
  UErrorCode status = U_ZERO_ERROR;
  const UDate milliseconds = copy->getTime(status);
  return Date(
      std::chrono::duration_cast<Date::duration>(std::chrono::duration<double, std::milli>(milliseconds)));
}

// Records what the model tells its host: applied texts in order, the number of close calls and the
// number of change notices. World and source are declared before the model, and the destructor
// resets the model on the main queue while both still exist.
class SearchQueryEditorModelTest : public testing::TestWithParam<const char*> {
 protected:
  SearchQueryEditorModelTest() {
    const std::unique_ptr<icu::Calendar> calendar = calendarIn(GetParam());
    // The clock is set before the model is built, because the starting dates are taken from it.
    // Late evening is a telling choice: in Etc/GMT+8, 23:40 on March 5 is already 07:40 on March 6
    // in UTC.
    world.clock.setWallNow(localTime(*calendar, 2025, 3, 5, 23, 40));
    world.onMain([&] {
      SearchQueryEditorModel::Options options;
      options.mainQueue = &world.main;
      options.clock = &world.clock;
      options.calendar = calendarIn(GetParam());
      model = std::make_unique<SearchQueryEditorModel>(
          source, [this](const std::string& text) { applied.push_back(text); }, [this] { ++closes; },
          std::move(options));
      model->setOnChange([this] { ++changes; });
    });
  }
  ~SearchQueryEditorModelTest() override {
    world.onMain([&] { model.reset(); });
  }

  testing_support::ManualMainQueueWorld world;
  FakeDraftSource source;
  std::unique_ptr<SearchQueryEditorModel> model;
  std::vector<std::string> applied;
  int closes = 0;
  int changes = 0;
};

TEST_P(SearchQueryEditorModelTest, TheDateFilterStartsAtNoneWithTodayAndSevenDaysBack) {
  world.onMain([&] {
    EXPECT_EQ(model->dateFilterMode(), Mode::none);
    EXPECT_EQ(model->fromDate(), world.clock.wallNow());
    EXPECT_EQ(model->betweenEndDate(), world.clock.wallNow());
    // Seven calendar days before March 5 is February 26, as February 2025 has 28 days, and the
    // time of day stays 23:40.
    EXPECT_EQ(model->betweenStartDate(), localTime(model->calendar(), 2025, 2, 26, 23, 40));
    // The dates are already filled in, but in this mode they yield no clause; changing the mode
    // alone brings them into play.
    EXPECT_EQ(model->dateClause(), std::nullopt);
    model->setDateFilterMode(Mode::between);
    EXPECT_EQ(model->dateClause(), "date>=2025-02-26 AND date<=2025-03-05");
  });
}

TEST_P(SearchQueryEditorModelTest, ApplyWithoutADateFilterOnlyNormalisesWhiteSpace) {
  world.onMain([&] {
    model->setDraftText("  foo   bar ");
    // The draft keeps the blanks as typed. Only the preview and the applied text collapse them, so
    // typing is never rewritten under the user.
    EXPECT_EQ(source.updates, std::vector<std::string>{"  foo   bar "}) << "typing is stored as typed";
    EXPECT_EQ(model->canonicalQueryPreview(), "foo bar");
    model->applyGeneratedQuery();
    EXPECT_EQ(applied, std::vector<std::string>{"foo bar"});
    EXPECT_EQ(source.draft->text, "foo bar") << "the draft is updated before the host is called";
    // Applying does not trigger the close callback; the host hears of it through the applied text
    // alone.
    EXPECT_EQ(closes, 0);
  });
}

TEST_P(SearchQueryEditorModelTest, TheFromFilterTakesThePlaceOfTheDraftsDayAndDateFilters) {
  world.onMain([&] {
    model->setDateFilterMode(Mode::from);
    // Five minutes past midnight: in Kiritimati this is still March 4 in UTC, yet the clause must
    // say March 5.
    model->setFromDate(localTime(model->calendar(), 2025, 3, 5, 0, 5));
    struct Case {
      const char* draft;
      const char* preview;
    };
    const Case cases[] = {
        {"budget", "(budget) AND date>=2025-03-05"},
        {"", "date>=2025-03-05"},
        {"day:today budget", "(budget) AND date>=2025-03-05"},
        {"date<2024-01-01", "date>=2025-03-05"},
    };
    for (const Case& c : cases) {
      // The draft changes from outside the editor while the date filter stays set, and the preview
      // has to follow each time.
      source.type(c.draft);
      EXPECT_EQ(model->canonicalQueryPreview(), c.preview) << c.draft;
      EXPECT_EQ(model->previewDisplayText(), c.preview) << c.draft;
    }
    model->setDateFilterMode(Mode::between);
    // The start is deliberately later than the end, and the clause must still run from March 3 to
    // March 10.
    model->setBetweenStartDate(localTime(model->calendar(), 2025, 3, 10, 22, 0));
    model->setBetweenEndDate(localTime(model->calendar(), 2025, 3, 3, 1, 0));
    source.type("");
    EXPECT_EQ(model->canonicalQueryPreview(), "date>=2025-03-03 AND date<=2025-03-10");
    model->applyGeneratedQuery();
    EXPECT_EQ(applied, std::vector<std::string>{"date>=2025-03-03 AND date<=2025-03-10"});
    // Applying writes the date clause into the draft as well, unlike Cancel, which leaves it out.
    EXPECT_EQ(source.draft->text, "date>=2025-03-03 AND date<=2025-03-10");
  });
}

TEST_P(SearchQueryEditorModelTest, BuilderButtonsEditTheDraftAtOnce) {
  world.onMain([&] {
    model->appendToken("is:starred");
    // The second press replaces the filter with itself, so the token is not doubled.
    model->appendToken("is:starred");
    EXPECT_EQ(source.draft->text, "is:starred");
    source.type("day:today");
    model->appendToken("day:week");
    EXPECT_EQ(source.draft->text, "day:week");
    source.type("foo");
    // The typing goes on between the quotes of a term that waits for its value, after any other.
    EXPECT_EQ(model->appendToken(SearchQueryEditorModel::kBuilderButtons[0].token), 11u);
    // The returned 11 is the caret position: "foo title:" has 10 characters and the opening quote
    // is the eleventh.
    EXPECT_EQ(source.draft->text, "foo title:\"\"");
    // The draft now holds a title filter, so it is replaced and the text rendered with AND, which
    // moves the caret by four to 15.
    EXPECT_EQ(model->appendToken("title:\"\""), 15u);
    EXPECT_EQ(source.draft->text, "foo AND title:\"\"")
        << "a parsed draft is re-rendered when a filter is replaced";
    const std::size_t caret = model->appendToken("is:starred");
    // A token without quotes to fill puts the caret at the end, even though the empty title from
    // before is still in the draft.
    EXPECT_EQ(caret, source.draft->text.size());
  });
}

TEST_P(SearchQueryEditorModelTest, CancelLeavesTheBuiltDraftAndAppliesNothing) {
  world.onMain([&] {
    model->setDateFilterMode(Mode::from);
    model->appendToken("is:youtube");
    model->appendToken("day:month");
    model->close();
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(source.draft->text, "is:youtube day:month") << "the date filter stays out of the draft";
  });
}

TEST_P(SearchQueryEditorModelTest, AnEmptyQueryShowsADashAndIsStillApplied) {
  world.onMain([&] {
    source.type("   ");
    EXPECT_EQ(model->canonicalQueryPreview(), "");
    // The dash is for display only: the applied text below is an empty string, and one entry in
    // the list shows that the callback did run.
    EXPECT_EQ(model->previewDisplayText(), "\u2014");
    model->applyGeneratedQuery();
    EXPECT_EQ(applied, std::vector<std::string>{""});
    EXPECT_EQ(source.draft->text, "");
  });
}

TEST_P(SearchQueryEditorModelTest, TheStrictModeNoteShowsForFuzzyTextScopesOnly) {
  world.onMain([&] {
    for (SearchScope scope : kSearchScopes) {
      for (bool fuzzy : {false, true}) {
        source.scope.set(scope);
        source.fuzzy.set(fuzzy);
        // The note needs both conditions: fuzzy matching switched on and a scope other than
        // semantic.
        EXPECT_EQ(model->showsStrictModeNote(), fuzzy && scope != SearchScope::semantic)
            << rawValue(scope) << " fuzzy " << fuzzy;
      }
    }
  });
}

TEST_P(SearchQueryEditorModelTest, EveryChangeTheEditorShowsIsAnnounced) {
  world.onMain([&] {
    // Counting starts afresh here, so notices from setting up do not matter.
    changes = 0;
    source.type("x");
    source.scope.set(SearchScope::deep);
    source.fuzzy.set(true);
    model->setDateFilterMode(Mode::from);
    model->setDateFilterMode(Mode::from);
    model->setFromDate(world.clock.wallNow() + std::chrono::hours(48));
    // Six calls make five notices: the draft, the scope, the fuzzy switch, the mode and the date
    // each count, but setting the same mode again does not.
    EXPECT_EQ(changes, 5);
  });
}

TEST(SearchQueryEditorDateFilterMode, RawValuesAreTheSegmentLabels) {
  EXPECT_EQ(SearchQueryEditorModel::rawValue(Mode::none), "None");
  EXPECT_EQ(SearchQueryEditorModel::rawValue(Mode::from), "From");
  EXPECT_EQ(SearchQueryEditorModel::rawValue(Mode::between), "Between");
  EXPECT_EQ(SearchQueryEditorModel::dateFilterModeFromRawValue("Between"), Mode::between);
  // The lookup is case-sensitive, and an unknown label gives no mode instead of a default.
  EXPECT_EQ(SearchQueryEditorModel::dateFilterModeFromRawValue("between"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Zones, SearchQueryEditorModelTest,
                         testing::Values("Pacific/Kiritimati", "Etc/GMT+8"));

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
