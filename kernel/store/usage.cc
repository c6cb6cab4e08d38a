// Usage recording and summaries.
#include <date/date.h>
#include <date/tz.h>

#include <map>

#include "sqlite/sqlite.h"
#include "store/internal.h"
#include "store/store.h"
#include "store/usage_writer.h"

namespace norvel::store {

using internal::Prepare;

// Drops the event when there is no usage_. An event with zero At gets the time of this call, since
// the row may be inserted later, as part of a batch.
void Store::RecordUsage(UsageEvent ev) {
  if (!usage_) return;
  if (ev.At.IsZero()) ev.At = Time::Now();
  usage_->Record(std::move(ev));
}

// Inserts a whole batch in one transaction, holding mu_ throughout. Commit is reached only after
// each row went in, so a failed bind or insert returns its error before anything is committed. A
// null db_ means the store is closed, which is reported as an error.
Error Store::insertUsage(const std::vector<UsageEvent>& batch) {
  const Context ctx = Context::Background();
  MutexLock l(mu_);
  if (!db_) return Error::New("store: closed");
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, sqlite::Tx::Begin(ctx, *db_));
  NORVEL_ASSIGN_OR_RETURN(
      sqlite::Stmt st,
      db_->Prepare("INSERT INTO usage_events (at, session_id, kind, model, input, output, total, "
                   "tool, source, detail, failed, duration_ms) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  for (const UsageEvent& ev : batch) {
    // One prepared statement serves the batch. SQLite refuses new bindings on a statement that has
    // been stepped and not reset, so this comes before BindAll.
    st.Reset();
    // Values are bound by position and must keep the order of the column list above. Failed is
    // stored as 0 or 1, which lets the summaries count failures with SUM(failed).
    NORVEL_RETURN_IF_ERROR(st.BindAll(ev.At.ms, ev.SessionID, ev.Kind, ev.Model, ev.Input,
                                      ev.Output, ev.Total, ev.Tool, ev.Source, ev.Detail,
                                      static_cast<int64_t>(ev.Failed ? 1 : 0), ev.DurationMS));
    NORVEL_RETURN_IF_ERROR(st.Exec(ctx));
  }
  return tx.Commit(ctx);
}

namespace {

// Runs a query with `since` bound to its one parameter and hands each row to fn.
template <class F>
Error eachRow(const Context& ctx, sqlite::Db& db, std::string_view sql, int64_t since, F fn) {
  NORVEL_ASSIGN_OR_RETURN(sqlite::Stmt st, Prepare(db, sql, since));
  while (true) {
    // An error here can come after fn has already seen some rows, so what fn gathered counts only
    // if eachRow returns no error.
    NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
    if (!row) return Error();
    // SQLite keeps column text valid only until the next step, so fn must copy the text it wants
    // to keep.
    fn(st);
  }
}

// Gives the calendar date of an instant in the zone, as YYYY-MM-DD. For example 1704078000000 is
// 03:00 UTC on 1 January 2024, which in New York is 22:00 the evening before, so the result is
// "2023-12-31".
std::string dayOf(const date::time_zone* zone, int64_t ms) {
  auto sys = date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms));
  auto local = zone->to_local(sys);
  return date::format("%F", date::floor<date::days>(local));
}

}  // namespace

// Builds the summary with one query per section, all over events at or after `since` except the
// one for FirstAt. A null loc means the machine's own zone. If a query fails its error is returned
// and the partly filled summary is discarded.
Result<UsageSummary> Store::Usage(const Context& ctx, Time since, const date::time_zone* loc) {
  const date::time_zone* zone = loc;
  if (zone == nullptr) {
    // current_zone throws when the zone cannot be determined; the exception is turned into an
    // Error here, as callers expect a Result.
    try {
      zone = date::current_zone();
    } catch (const std::exception& e) {
      return Error::New(std::string("usage: local time zone: ") + e.what());
    }
  }
  UsageSummary out;
  out.Since = since.ms;
  Reading r(*this, /*scan=*/true);
  sqlite::Db& db = r.db();

  {
    // Looks at the whole table, not just the window, so FirstAt can be earlier than Since. MIN
    // over no rows is NULL, which COALESCE turns into 0.
    NORVEL_ASSIGN_OR_RETURN(int64_t first,
                            db.QueryInt64(ctx, "SELECT COALESCE(MIN(at), 0) FROM usage_events"));
    out.FirstAt = first;
  }
  // A comparison in SQLite yields 1 or 0, so SUM(kind = 'model') counts rows. SUM over no rows is
  // NULL, hence each COALESCE. Events with an empty session id together count as one distinct
  // session. The column order must match the indexes read below.
  NORVEL_RETURN_IF_ERROR(
      eachRow(ctx, db,
              "SELECT COALESCE(SUM(CASE WHEN kind = 'model' THEN input END), 0), "
              "COALESCE(SUM(CASE WHEN kind = 'model' THEN output END), 0), "
              "COALESCE(SUM(CASE WHEN kind = 'model' THEN total END), 0), "
              "COALESCE(SUM(kind = 'model'), 0), "
              "COALESCE(SUM(CASE WHEN kind = 'model' THEN failed END), 0), "
              "COALESCE(SUM(kind = 'tool'), 0), "
              "COALESCE(SUM(CASE WHEN kind = 'tool' THEN failed END), 0), "
              "COUNT(DISTINCT session_id) FROM usage_events WHERE at >= ?",
              since.ms, [&](const sqlite::Stmt& st) {
                UsageTotals& t = out.Totals;
                t.Input = st.ColumnInt64(0);
                t.Output = st.ColumnInt64(1);
                t.Total = st.ColumnInt64(2);
                t.ModelCalls = st.ColumnInt64(3);
                t.ModelFailed = st.ColumnInt64(4);
                t.ToolCalls = st.ColumnInt64(5);
                t.ToolFailed = st.ColumnInt64(6);
                t.Sessions = st.ColumnInt64(7);
              }));

  std::map<std::string, UsageDay> grouped;
  // Rows are assigned to days here rather than in SQL because the zone's offset can differ from
  // one event to the next, as with daylight saving time.
  NORVEL_RETURN_IF_ERROR(eachRow(ctx, db,
                                 "SELECT at, kind, input, output FROM usage_events WHERE at >= ?",
                                 since.ms, [&](const sqlite::Stmt& st) {
                                   std::string day = dayOf(zone, st.ColumnInt64(0));
                                   UsageDay& d = grouped[day];
                                   std::string_view kind = st.ColumnText(1);
                                   // Only model events add tokens. Failed calls are counted along
                                   // with the others.
                                   if (kind == kUsageModel) {
                                     d.Input += st.ColumnInt64(2);
                                     d.Output += st.ColumnInt64(3);
                                     d.ModelCalls++;
                                   } else if (kind == kUsageTool) {
                                     d.ToolCalls++;
                                   }
                                 }));
  {
    // One entry per calendar day from the day of `since` up to today.
    auto sinceLocal = zone->to_local(
        date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(since.ms)));
    date::local_days day = date::floor<date::days>(sinceLocal);
    const auto now = std::chrono::system_clock::now();
    while (true) {
      // Days are stepped on the local calendar, not by 24 hours, so a day of 23 or 25 hours still
      // gives one entry. Where a clock change skips or repeats midnight, choose::earliest picks an
      // instant; without it to_sys would throw.
      auto midnight = zone->to_sys(day, date::choose::earliest);
      if (midnight > now) break;
      std::string key = date::format("%F", day);
      // The key must have the same format as dayOf's result. Days without events get a zeroed
      // entry, so the list has no gaps.
      auto it = grouped.find(key);
      UsageDay d = it == grouped.end() ? UsageDay{} : it->second;
      d.Day = key;
      out.Days.push_back(std::move(d));
      day += date::days(1);
    }
  }

  // Ranks models by total tokens, then by calls. Those beyond the first 20 are missing here but
  // still part of Totals.
  NORVEL_RETURN_IF_ERROR(
      eachRow(ctx, db,
              "SELECT model, SUM(input), SUM(output), COUNT(*), SUM(failed) FROM usage_events "
              "WHERE at >= ? AND kind = 'model' GROUP BY model "
              "ORDER BY SUM(total) DESC, COUNT(*) DESC LIMIT 20",
              since.ms, [&](const sqlite::Stmt& st) {
                out.Models.push_back(UsageModelRow{std::string(st.ColumnText(0)), st.ColumnInt64(1),
                                                   st.ColumnInt64(2), st.ColumnInt64(3),
                                                   st.ColumnInt64(4)});
              }));
  // The cast cuts off the fraction of the average: durations of 10 and 21 ms average 15.5 and are
  // reported as 15.
  NORVEL_RETURN_IF_ERROR(
      eachRow(ctx, db,
              "SELECT tool, source, COUNT(*), SUM(failed), CAST(AVG(duration_ms) AS INTEGER) "
              "FROM usage_events WHERE at >= ? AND kind = 'tool' GROUP BY tool, source "
              "ORDER BY COUNT(*) DESC LIMIT 40",
              since.ms, [&](const sqlite::Stmt& st) {
                out.Tools.push_back(UsageToolRow{std::string(st.ColumnText(0)),
                                                 std::string(st.ColumnText(1)), st.ColumnInt64(2),
                                                 st.ColumnInt64(3), st.ColumnInt64(4)});
              }));
  // Counts only loads that succeeded and carry a detail, which is the name the rows are grouped
  // by.
  NORVEL_RETURN_IF_ERROR(eachRow(
      ctx, db,
      "SELECT detail, COUNT(*) FROM usage_events WHERE at >= ? AND kind = 'tool' "
      "AND tool = 'load_skill' AND detail <> '' AND failed = 0 GROUP BY detail "
      "ORDER BY COUNT(*) DESC LIMIT 30",
      since.ms, [&](const sqlite::Stmt& st) {
        out.Skills.push_back(UsageSkillRow{std::string(st.ColumnText(0)), st.ColumnInt64(1)});
      }));
  // The left join keeps usage whose session row is gone and gives it an empty title. Events with
  // no session id are left out here, though Totals includes them.
  NORVEL_RETURN_IF_ERROR(
      eachRow(ctx, db,
              "SELECT u.session_id, COALESCE(s.title, ''), SUM(u.total), COUNT(*) "
              "FROM usage_events u LEFT JOIN sessions s ON s.id = u.session_id "
              "WHERE u.at >= ? AND u.kind = 'model' AND u.session_id <> '' GROUP BY u.session_id "
              "ORDER BY SUM(u.total) DESC LIMIT 10",
              since.ms, [&](const sqlite::Stmt& st) {
                out.Sessions.push_back(UsageSessionRow{std::string(st.ColumnText(0)),
                                                       std::string(st.ColumnText(1)),
                                                       st.ColumnInt64(2), st.ColumnInt64(3)});
              }));
  return out;
}

}  // namespace norvel::store
