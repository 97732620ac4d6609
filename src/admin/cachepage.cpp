/*
 * Renders the admin cache page: usage of the memory cache and of each disk store, then a search
 * form, then, once a search is submitted, the matching objects listed or deleted. The form's four
 * time bounds are read from the request by bound_read, turned into time_t with mktime, and written
 * back into the form by bound_row, so a submission shows the values it used. The size range and
 * the caseless regular expression come from plain fields. The cache mutex is held from the usage
 * table to the end, so the walk, the listing and the deletions all see one unchanging table.
 */
#include "admin/cachepage.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "admin/interface.h"
#include "cache/cache.h"
#include "cache/memstore.h"
#include "cache/store.h"
#include "util/configerror.h"
#include "config/field.h"
#include "util/filebuf.h"
#include "util/helpers.h"
#include "util/regex.h"
#include "util/stringutil.h"

namespace {

// name is compared, without case, with the submitted month; option is a format with one %s that
// takes the selected marker.
struct Month {
    const char* name;
    const char* option;
};

// Month number = position; the option's "%s" is where "selected" goes.
const Month calendar_months[] = {
    {"January", "<option value=\"January\"%s>January</option>"},
    {"February", "<option value=\"February\"%s>February</option>"},
    {"March", "<option value=\"March\"%s>March</option>"},
    {"April", "<option value=\"April\"%s>April</option>"},
    {"May", "<option value=\"May\"%s>May</option>"},
    {"June", "<option value=\"June\"%s>June</option>"},
    {"July", "<option value=\"July\"%s>July</option>"},
    {"August", "<option value=\"August\"%s>August</option>"},
    {"September", "<option value=\"September\"%s>September</option>"},
    {"October", "<option value=\"October\"%s>October</option>"},
    {"November", "<option value=\"November\"%s>November</option>"},
    {"December", "<option value=\"December\"%s>December</option>"},
    {nullptr, nullptr},
};

// The largest 32-bit value: the open upper size bound, and the number the max-size field shows
// when no bound was given.
constexpr std::uint32_t SIZE_UNBOUNDED = 4294967295u;

// One time bound of the search, as its form fields show it.
struct Bound {
    // Put before "month", "day", "year", "hour" and "minute" to name this bound's form fields, so
    // each bound reads and writes its own set.
    const char* prefix;   // "ma", "mb", "aa", "ab"
    const char* label;
    const char* switch_name;
    const char* switch_label;
    // Chooses the defaults: the current local time for a before-bound, 1 January 1970 00:00 for an
    // after-bound; it also makes bound_read add 59 seconds.
    bool before;
    int month = 0, day = 1, year = 1970, hour = 0, minute = 0;
    bool on = false;
    // The bound in seconds, set by bound_read and compared inclusively with an object's time
    // during the search.
    std::time_t when = 0;
};

// An empty name takes the default; a name not in the table is the thirteenth month, which the
// conversion carries into the next year.
int month_number(const std::string& name, int fallback)
{
    if (name.empty())
        return fallback;
    // The index is the month number mktime expects: "march", in any case, gives 2.
    for (int i = 0; calendar_months[i].name != nullptr; ++i) {
        if (equal_nocase(name, calendar_months[i].name))
            return i;
    }
    return 12;
}

void bound_read(Bound& bound, const CGIMap& args, const std::tm& now)
{
    const std::string p = bound.prefix;
    // A ticked checkbox discards the typed fields and puts the bound back to its default: the
    // epoch start for "Epoch time", now for "Current time".
    bound.on = args.get(bound.switch_name) == "on";
    const int d_month = bound.before ? now.tm_mon : 0;
    const int d_day = bound.before ? now.tm_mday : 1;
    const int d_year = bound.before ? now.tm_year + 1900 : 1970;
    const int d_hour = bound.before ? now.tm_hour : 0;
    const int d_minute = bound.before ? now.tm_min : 0;
    if (bound.on) {
        bound.month = d_month, bound.day = d_day, bound.year = d_year, bound.hour = d_hour, bound.minute = d_minute;
    } else {
        // A field that xatoi reads as -1 takes the default, and so does a typed -1; an empty
        // "mbday", for example, gives the current day.
        const auto field = [&args, &p](const char* name, int fallback) {
            const int value = xatoi(args.get(p + name));
            return value == -1 ? fallback : value;
        };
        bound.month = month_number(args.get(p + "month"), d_month);
        bound.day = field("day", d_day);
        bound.year = field("year", d_year);
        bound.hour = field("hour", d_hour);
        bound.minute = field("minute", d_minute);
    }
    // tm_isdst 0 has mktime read the fields as standard time. mktime also carries fields that are
    // out of range: month 1 with day 31 in a non-leap year becomes 3 March, and hour 25 runs into
    // the next day.
    std::tm broken{};
    broken.tm_year = bound.year - 1900;
    broken.tm_mon = bound.month;
    broken.tm_mday = bound.day;
    broken.tm_hour = bound.hour;
    broken.tm_min = bound.minute;
    broken.tm_isdst = 0;
    bound.when = std::mktime(&broken);
    // The form shows minutes: a before-bound takes in its whole minute, so that the default
    // bound (the current minute) does not leave out what was fetched or used within it.
    if (bound.before)
        bound.when += 59;
}

// A size that does not read as one leaves the bound open rather than failing the page.
std::uint32_t size_read(const std::string& text, std::uint32_t fallback)
{
    if (text.empty())
        return fallback;
    try {
        return string_to_filesize(text);
    } catch (const ConfigError&) {
        return fallback;
    }
}

// Writes one bound as a table row: the month list with the bound's month selected, days 1 to 31,
// text fields for year, hour and minute, and its checkbox. A month of 12 or a day outside 1 to 31
// selects no option, so the browser shows the first one.
void bound_row(Filebuf& page, const Bound& bound)
{
    const std::string p = bound.prefix;
    page.Addf("<tr><td>%s</td><td>Date: <select name=\"%smonth\">", bound.label, p.c_str());
    for (int i = 0; calendar_months[i].name != nullptr; ++i)
        page.Addf(calendar_months[i].option, i == bound.month ? " selected" : "");
    page.Addf("</select> <select name=\"%sday\">", p.c_str());
    for (int day = 1; day <= 31; ++day)
        page.Addf("<option value=\"%d\"%s>%d</option>", day, day == bound.day ? " selected" : "", day);
    page.Addf("</select> <input type=\"text\" name=\"%syear\" size=\"4\" value=\"%d\"> Time: "
              "<input type=\"text\" name=\"%shour\" size=\"2\" value=\"%02d\">"
              "<input type=\"text\" name=\"%sminute\" size=\"2\" value=\"%02d\">"
              "%s<input type=\"checkbox\" name=\"%s\"%s></td></tr>\n",
              p.c_str(), bound.year, p.c_str(), bound.hour, p.c_str(), bound.minute, bound.switch_label,
              bound.switch_name, bound.on ? " checked" : "");
}

// The link that shows an object's cache information: the "cache" URL command before its host.
std::string info_link(std::string_view url)
{
    const std::size_t sep = url.find("://");
    return std::string(url.substr(0, sep)) + "://xx--cache." + std::string(url.substr(sep + 3));
}

}  // namespace

void interface_page_cache(Filebuf* page, CGIMap& args, CONNECTION_T*)
{
    // The local time of now supplies the defaults of the before-bounds.
    const std::time_t now_time = std::time(nullptr);
    std::tm now{};
    localtime_r(&now_time, &now);
    // The order is relied on below: bounds 0 and 1 bracket an object's retrieval time, and bounds
    // 2 and 3 bracket its access time.
    Bound bounds[] = {
        {"ma", "Modified after", "maepoch", " Epoch time: ", false},
        {"mb", "Modified before", "mbcurtime", " Current time: ", true},
        {"aa", "Accessed after", "aaepoch", " Epoch time: ", false},
        {"ab", "Accessed before", "abcurtime", " Current time: ", true},
    };
    for (Bound& bound : bounds)
        bound_read(bound, args, now);
    // "All sizes" overrides whatever was typed in the two size fields.
    const bool all_sizes = args.get("allsizes") == "on";
    const std::uint32_t min_size = all_sizes ? 0 : size_read(args.get("minsize"), 0);
    const std::uint32_t max_size = all_sizes ? SIZE_UNBOUNDED : size_read(args.get("maxsize"), SIZE_UNBOUNDED);
    const std::string& pattern = args.get("pattern");
    // Only the hidden field of the form sets show, so a first visit draws the page without a
    // result list.
    const bool show = args.get("show") == "yes";
    const bool remove = args.get("delete") == "on";

    // Without a cache section the page gets no output at all.
    CacheSection* cache = cache_section;
    if (cache == nullptr)
        return;
    cache->mutex_lock();

    page->Add("<table class=\"bigdialog\">\n"
              "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Cache information</td></tr>\n");
    const MemoryStore& memory = cache->memory();
    const std::uint64_t memory_size = memory.size();
    // An integer percent; a zero size or nothing mapped gives 0. For example, 30,000,000 bytes
    // mapped of 120,000,000 gives 25.
    const unsigned memory_percent =
        memory.mapped_bytes() != 0 && memory_size != 0
            ? static_cast<unsigned>(memory.mapped_bytes() * 100 / memory_size)
            : 0;
    page->Addf("<tr><td>Memory cache</td><td>%d entries / %u bytes / %u%% used</td></tr>\n",
               memory.mapped_objects(), static_cast<unsigned>(memory.mapped_bytes()), memory_percent);
    // Stores with no path keep no files and are left out.
    for (const auto& store : cache->stores_) {
        if (store->path.empty())
            continue;
        // The float quotient is truncated: 1,500 of 4,000 bytes gives 37.
        const unsigned percent =
            store->bytes != 0 && store->size != 0
                ? static_cast<unsigned>(static_cast<float>(store->bytes) / static_cast<float>(store->size) * 100.0f)
                : 0;
        page->Add("<tr><td>Disk cache ");
        page->Add(string_to_html(store->path, 0));
        page->Addf("</td><td>%d entries / %llu bytes / %u%% used</td></tr>\n", store->objects,
                   static_cast<unsigned long long>(store->bytes), percent);
    }
    page->Add("</table>\n<br>\n");

    // The form posts back to this page with show set, so submitting it runs the search.
    page->Add("<form method=\"POST\" action=\"cache\">\n"
              "<input type=\"hidden\" name=\"show\" value=\"yes\">\n<table class=\"bigdialog\">\n"
              "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Regular expression match</td></tr>\n"
              "<tr><td>Pattern</td><td><input type=\"text\" name=\"pattern\" size=\"80\" value=\"");
    // The pattern goes back, escaped, into the field's value.
    page->Add(string_to_html(pattern, 0));
    page->Add("\"></td></tr>\n");
    for (const Bound& bound : bounds)
        bound_row(*page, bound);
    page->Addf("<tr><td>File size</td><td>All sizes: <input type=\"checkbox\" name=\"allsizes\"%s> "
               "<input type=\"text\" name=\"minsize\" size=\"10\" value=\"%u\"> - "
               "<input type=\"text\" name=\"maxsize\" size=\"10\" value=\"%u\"> bytes</td></tr>\n",
               all_sizes ? " checked" : "", min_size, max_size);
    page->Add("<tr><td>Delete matches: </td><td><input type=\"checkbox\" name=\"delete\"></td></tr>\n"
              "<tr class=\"dialogfoot\"><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Submit\">"
              "</td></tr>\n</table>\n</form>\n");

    if (show) {
        // An empty pattern compiles nothing and so restricts nothing.
        UniqueRegex regex(pattern.empty() ? nullptr : reg_compile(pattern.c_str(), REG_CASELESS));
        const auto within = [](std::time_t value, const Bound& after, const Bound& before) {
            return value >= after.when && value <= before.when;
        };
        std::vector<CACHEMAP*> matches;
        for (const auto& [key, object] : cache->table_) {
            if (!within(object->retrieved, bounds[0], bounds[1]) || !within(object->access, bounds[2], bounds[3]))
                continue;
            // Objects with any reference, being read or written, are neither listed nor deleted.
            if (object->size < min_size || object->size > max_size || object->refs != 0)
                continue;
            // A pattern that did not compile matches everything.
            if (regex && reg_exec(regex.get(), std::string_view(object->key)) != 0)
                continue;
            matches.push_back(object.get());
        }
        if (remove) {
            // Deleting takes objects out of the table: walked first, deleted after.
            for (CACHEMAP* object : matches) {
                // Each match had no reference, so taking one makes invalidate_unlocked see refs
                // below 2: the object's file is deleted and it leaves the table at once. No list
                // is drawn after a deletion.
                ++object->refs;
                cache->invalidate_unlocked(object);
            }
        } else {
            page->Add("<br>\n<table class=\"list\">\n"
                      "<tr><td><b>URL</b></td><td><b>Size</b></td><td><b>Mem</b></td><td><b>Disk</b></td></tr>\n");
            bool even = true;
            for (const CACHEMAP* object : matches) {
                const std::size_t sep = object->key.find("://");
                // Keys without a scheme separator near their start cannot give an info link, so
                // they are not listed.
                if (sep == std::string::npos || sep > 15)
                    continue;
                // Rows alternate between two classes.
                page->Add(even ? "<tr class=\"listeven\">" : "<tr class=\"listodd\">");
                page->Add("<td><a href=\"");
                page->Add(string_to_html(info_link(object->key), 0));
                page->Add("\">");
                page->Add(string_to_html(object->key, 1));
                // Mem and Disk show the CACHE_MEM and CACHE_DISK flags.
                page->Addf("</a></td><td>%u</td><td>%s</td><td>%s</td></tr>\n",
                           static_cast<unsigned>(object->size), (object->flags & CACHE_MEM) != 0 ? "yes" : "no",
                           (object->flags & CACHE_DISK) != 0 ? "yes" : "no");
                even = !even;
            }
            page->Add("</table>\n");
        }
    }
    // Ends the hold taken before the usage table.
    cache->unlock();
}
