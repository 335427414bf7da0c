/*
 * Turns the outcomes of link parses into job records in the store and writes those records back as
 * JSON text. Outcomes enter through recordParse, called directly or by syncParse once client data
 * has passed its checks, and each new record may push older ones out. mergeMoved later switches a
 * record's status by its job id, while get and remove take the store's numeric record id. page and
 * get share appendJobRecord, which builds the JSON straight into a string.
 */
#include "service/history/history.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>

#include "service/accounts/secrets.h"
#include "service/input/client_json.h"
#include "service/json_text.h"
#include "service/texts.h"

namespace kelvo::service::history {
namespace {

// The whole text must be one integer: from_chars stops at the "a" of "12a", so the end check
// rejects it. Empty text, a leading blank or "+" and values beyond 64 bits also give nothing,
// while "-5" is read as -5.
std::optional<std::int64_t> number(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A missing key or a value that is no string gives empty text. The type is tested first because
// get<std::string> throws on any other JSON type.
std::string textOf(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Ids stay text, so leading zeros count and up to 64 digits are fine even though no integer type
// here could hold them.
bool isJobId(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string jobIdOrNew(const std::string& asked) {
  if (isJobId(asked)) return asked;
  // 18 digits from the token's random hex.
  const std::string hex = accounts::newToken();
  std::string id;
  // Letters are skipped, so "a3f07" contributes "307". A token with fewer than 18 decimal digits
  // leaves the id short, and zeros fill the rest.
  for (const char c : hex) {
    if (c >= '0' && c <= '9') id += c;
    if (id.size() == 18) break;
  }
  while (id.size() < 18) id += '0';
  return id;
}

int History::mergeMoved(CustomerId customer, const std::string& jobId, bool underWay) {
  // The page lists status 2 (done) and leaves the others out. A record whose
  // merge failed holds a parse that still stands: it goes back to the list,
  // where the user can try again, instead of vanishing with the failure.
  return store_.setJobStatus(customer, jobId, underWay ? kStatusRunning : kStatusDone, clock_());
}

namespace {

// isoTime's text, appended: a page of records writes two times each.
void appendIsoTime(std::string& out, std::int64_t seconds) {
  // Years 0 to 9999 are written by arithmetic: the C library's way takes a
  // process-wide lock every time.
  constexpr std::int64_t kYearZero = -62'167'219'200, kYear10000 = 253'402'300'800;
  if (seconds < kYearZero || seconds >= kYear10000) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    out += text;
    return;
  }
  using namespace std::chrono;
  const sys_seconds moment{std::chrono::seconds(seconds)};
  // floor rounds towards the past, which keeps the time of day non-negative before 1970: -1 second
  // falls on day -1 at 23:59:59, giving 1969-12-31T23:59:59Z.
  const sys_days day = floor<days>(moment);
  const year_month_day date(day);
  const hh_mm_ss time(moment - day);
  char text[32];
  char* at = std::to_chars(text, text + 8, static_cast<int>(date.year())).ptr;
  const auto two = [&at](unsigned value, char after) {
    *at++ = static_cast<char>('0' + value / 10);
    *at++ = static_cast<char>('0' + value % 10);
    *at++ = after;
  };
  *at++ = '-';
  two(static_cast<unsigned>(date.month()), '-');
  two(static_cast<unsigned>(date.day()), 'T');
  two(static_cast<unsigned>(time.hours().count()), ':');
  two(static_cast<unsigned>(time.minutes().count()), ':');
  two(static_cast<unsigned>(time.seconds().count()), 'Z');
  out.append(text, at);
}

}  // namespace

std::string isoTime(std::int64_t seconds) {
  std::string text;
  appendIsoTime(text, seconds);
  return text;
}

// Leaves the object open, without its closing brace, so that get can add a member to it; every
// caller must close it.
void appendJobRecord(std::string& out, const store::Job& job) {
  // The comma depends on the last character written: right after "{" there is none, so the text
  // starts {"id":7,"uid": and so on.
  const auto name = [&out](std::string_view member) {
    out += out.back() == '{' ? "\"" : ",\"";
    out += member;
    out += "\":";
  };
  const auto number = [&](std::string_view member, std::int64_t value) {
    name(member);
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  };
  const auto text = [&](std::string_view member, std::string_view value) {
    name(member);
    appendJsonString(out, value);
  };
  out += '{';
  number("id", job.id);
  text("uid", job.uid);
  text("name", job.name);
  // The record keeps the link once, in name, and it goes out under both members.
  text("url", job.name);
  text("title", job.title);
  text("thumb", job.thumb);
  number("status", job.status);
  text("serviceCode", job.serviceCode);
  // Digits and separators: nothing in a time needs escaping.
  const auto time = [&](std::string_view member, std::int64_t seconds) {
    name(member);
    out += '"';
    appendIsoTime(out, seconds);
    out += '"';
  };
  time("createTime", job.createdAt);
  time("endTime", job.endedAt);
}

// Text from outside goes through validUtf8 before it is stored. Start and end get the same clock
// reading, since the parse is already over when it is recorded.
void History::recordParse(CustomerId customer, const std::string& jobId, const std::string& url,
                          const Envelope& outcome) {
  if (url.size() > input::kMaxLinkBytes) return;  // the routes refuse such links; never kept
  store::Job job;
  job.customer = customer;
  job.uid = jobId;
  job.name = validUtf8(url);
  job.serviceCode = kVideoDownload;
  job.createdAt = job.endedAt = clock_();
  if (outcome.succeeded()) {
    job.status = kStatusDone;
    job.title = validUtf8(textOf(outcome.message, "title"));
    job.thumb = validUtf8(textOf(outcome.message, "cover"));
    job.result = jsonText(outcome.message);
  } else {
    job.status = kStatusFailed;
    // A plain string message is kept as it is, without JSON quotes; any other message is kept as
    // JSON text.
    job.result = outcome.message.is_string() ? validUtf8(outcome.message.get<std::string>()) : jsonText(outcome.message);
  }
  store_.addJob(job);
  // A record whose merge is under way stays: its merge still reports to it.
  if (recordsPerCustomer_ > 0) store_.trimJobs(customer, recordsPerCustomer_, kStatusRunning);
}

Result<void> History::syncParse(CustomerId customer, const std::string& jobId, const std::string& url,
                                const std::string& data) {
  if (url.empty() || !isUtf8(url)) return refuse(texts::linkNeeded);
  if (url.size() > input::kMaxLinkBytes) return refuse(texts::linkTooLong);
  if (data.size() > input::kMaxParseDataBytes) return refuse(texts::parseDataTooLarge);
  auto parsed = input::parseClientJson(data);
  // Too deep nesting keeps its own refusal, recognised by the address of its text; every other
  // parse error, and valid JSON that is no object, becomes badParseData.
  if (!parsed && parsed.refusal().text == &texts::nestedTooDeeply) return parsed.refusal();
  if (!parsed || !parsed->is_object()) return refuse(texts::badParseData);
  recordParse(customer, jobId, url, Envelope::ok(*std::move(parsed)));
  return {};
}

Result<std::string> History::page(CustomerId customer, const PageRequest& request) {
  store::JobFilter filter;
  if (!request.status.empty()) {
    const auto status = number(request.status);
    if (!status) return refuse(texts::badPaging);
    filter.status = static_cast<int>(*status);
  }
  if (!request.serviceCode.empty()) filter.serviceCode = request.serviceCode;
  // An empty field takes the default, but text that is no number becomes 0, which the range check
  // below refuses. The upper bounds also keep the offset product small: page 3 of 20 starts at
  // offset 40.
  const std::int64_t pageNo = request.pageNo.empty() ? 1 : number(request.pageNo).value_or(0);
  const std::int64_t pageSize = request.pageSize.empty() ? 20 : number(request.pageSize).value_or(0);
  if (pageNo < 1 || pageNo > 1'000'000 || pageSize < 1 || pageSize > kMaxPageSize) {
    return refuse(texts::badPaging);
  }
  const store::JobPage found = store_.jobs(customer, filter, (pageNo - 1) * pageSize, pageSize);
  std::string text = "{\"list\":[";
  text.reserve(512 * (found.list.size() + 1));
  for (const auto& job : found.list) {
    // Only a finished record ends in "}", so the first one, which follows "[", gets no comma.
    if (text.back() == '}') text += ',';
    appendJobRecord(text, job);
    text += '}';
  }
  text += "],\"count\":" + std::to_string(found.count) + "}";
  return text;
}

Result<std::string> History::get(CustomerId customer, const std::string& id) {
  const auto recordId = number(id);
  if (!recordId) return refuse(texts::badJobId);
  const auto job = store_.job(customer, *recordId);
  if (!job) return refuse(texts::noSuchJob);
  std::string text;
  appendJobRecord(text, *job);
  // The stored result is written as a JSON string even when it holds JSON itself, so a reader has
  // to parse it a second time. The two braces after it close the inner object and then the record.
  text += ",\"result\":{\"result\":";
  appendJsonString(text, job->result);
  text += "}}";
  return text;
}

Result<void> History::remove(CustomerId customer, const std::string& id) {
  const auto recordId = number(id);
  if (!recordId) return refuse(texts::badJobId);
  if (!store_.deleteJob(customer, *recordId)) return refuse(texts::noSuchJob);
  return {};
}

}  // namespace kelvo::service::history
