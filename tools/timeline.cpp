// timeline.cpp - `sptrace timeline`: one lane per thread across time, each column coloured by the thread's
// state class, episodes in a band above, and the flame graph of a chosen time range, in one HTML page.
//
// The page's size is bounded whatever the length of the run: the passes of a file are summarised into at
// most kMaxColumns columns (fewer when a file has many threads, so that lanes times columns stays within
// kCellBudget), each lane is a list of runs of equal columns, every stack is kept once as a node of one tree,
// and the counts for a range's flame graph are kept per range cell: a cell is one column, or as many as it
// takes to keep the file's (cell, stack) counts within kRangeEntries; when even one cell for the whole file
// holds more stacks than that, they are kept to a smaller depth. A page that would still pass kMaxPage is
// summarised again with half of each of these limits until it fits.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <unordered_map>

#include "command_line.h"
#include "escape.h"
#include "flame_tree.h"
#include "state_class.h"
#include "timeline_page.h"
#include "trace_reader.h"

namespace sptrace {

namespace {

constexpr uint32_t kMaxColumns = 2000;
constexpr uint64_t kCellBudget = 400000;
constexpr size_t kRangeEntries = 300000;
constexpr size_t kMaxPage = 20000000;  // bytes of the whole page

// How finely a file is summarised; halved until the page fits kMaxPage.
struct limits {
  uint64_t max_columns = kMaxColumns, cell_budget = kCellBudget, range_entries = kRangeEntries;
};

struct sample_rec {
  uint32_t pass;    // index among the kept passes of its file
  uint32_t thread;  // index in profile::threads
  uint32_t stack;   // stack id
  uint32_t cls;     // thread_class
};

struct file_samples {
  std::vector<int64_t> pass_time;
  std::vector<uint32_t> pass_episode;
  std::vector<sample_rec> samples;
};

// Order in which a column's state is chosen among equal counts: the more telling state first.
constexpr thread_class kClassPreference[] = {tc_running,  tc_native, tc_blocked, tc_waiting,
                                             tc_sleeping, tc_idle,   tc_other};

void append_number(std::string &json, uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "%" PRIu64, v);
  json += buf;
}

// The ancestor of node at depth at most d.
uint32_t cut_to_depth(const flame_tree &t, uint32_t node, uint32_t d) {
  while (t.depth[node] > d) node = t.parent[node];
  return node;
}

struct group_stats {
  bool cut = false;
  uint32_t cut_depth = UINT32_MAX;
};

struct run {
  uint32_t start = 0, len = 0, cls = 0, node = 0, count = 0, top = 0;
};

// A group of lanes before its stacks are numbered for the page: node ids are those of the whole tree.
struct group_out {
  std::string head;                                 // the group's JSON up to its episode runs
  uint32_t hist_cell = 1;                           // columns per range cell
  std::vector<std::pair<uint32_t, uint32_t>> hist;  // (node, samples) of each range cell in turn
  std::vector<uint64_t> hist_at{0};                 // where each cell's entries start, one more at the end
  struct lane {
    uint32_t thread;
    uint64_t samples = 0, active = 0;
    std::vector<run> runs;
  };
  std::vector<lane> lanes;
};

// Summarises the samples of one file into g, marking in used every node that g refers to.
void make_group(group_out &g, const profile &p, const flame_tree &t, const std::string &file, const file_samples &f,
                unsigned flame_mask, const limits &lim, group_stats &gs, std::vector<uint8_t> &used) {
  std::string &json = g.head;
  const size_t passes = f.pass_time.size();
  json += "{\"file\":";
  append_json_quoted(json, file);
  if (passes == 0) {
    json += ",\"start\":0,\"span\":0,\"columns\":1,\"colSeconds\":1,\"passes\":[0],\"episodes\":[],\"episodeRuns\":[";
    g.hist_at.push_back(0);
    return;
  }
  // Lanes: the threads of this file.
  std::unordered_map<uint32_t, uint32_t> lane_of;
  std::vector<uint32_t> lane_thread;
  for (const sample_rec &s : f.samples) {
    if (lane_of.try_emplace(s.thread, uint32_t(lane_thread.size())).second) lane_thread.push_back(s.thread);
  }
  const uint64_t lanes = std::max<uint64_t>(1, lane_thread.size());
  const uint32_t columns =
      uint32_t(std::max<uint64_t>(1, std::min<uint64_t>({lim.max_columns, passes, lim.cell_budget / lanes})));
  // The run's span plus one mean interval, so that the last pass has a column as wide as the others.
  const int64_t t0 = f.pass_time.front();
  const int64_t span =
      passes == 1 ? 1000000
                  : std::max<int64_t>(1, int64_t(__int128(f.pass_time.back() - t0) * passes / int64_t(passes - 1)));
  std::vector<uint32_t> pass_col(passes);
  std::vector<uint32_t> col_passes(columns, 0);
  for (size_t i = 0; i < passes; i++) {
    pass_col[i] = uint32_t(std::min<int64_t>(columns - 1, int64_t(__int128(f.pass_time[i] - t0) * columns / span)));
    col_passes[pass_col[i]]++;
  }
  char buf[160];
  const double col_seconds = double(span) / columns / 1e9;
  snprintf(buf, sizeof buf, ",\"start\":%.9g,\"span\":%.9g,\"columns\":%u,\"colSeconds\":%.9g,\"passes\":[",
           double(t0) / 1e9, col_seconds * columns, columns, col_seconds);
  json += buf;
  for (uint32_t c = 0; c < columns; c++) {
    if (c) json.push_back(',');
    append_number(json, col_passes[c]);
  }

  // Episodes: per column the one of most passes, as runs.
  std::vector<uint32_t> episodes;  // group index -> profile episode
  std::unordered_map<uint32_t, uint32_t> episode_of;
  std::vector<std::map<uint32_t, uint32_t>> col_episodes(columns);
  for (size_t i = 0; i < passes; i++) {
    auto [it, fresh] = episode_of.try_emplace(f.pass_episode[i], uint32_t(episodes.size()));
    if (fresh) episodes.push_back(f.pass_episode[i]);
    col_episodes[pass_col[i]][it->second]++;
  }
  json += "],\"episodes\":[";
  for (size_t e = 0; e < episodes.size(); e++) {
    if (e) json.push_back(',');
    const std::string_view name = episode_name(p, episodes[e]);
    snprintf(buf, sizeof buf, " #%" PRId64, episode_id(p, episodes[e]));
    append_json_quoted(json, std::string(name.empty() ? "(no name)" : name) + buf);
  }
  json += "],\"episodeRuns\":[";
  {
    int64_t run_ep = -2;
    uint32_t run_start = 0;
    bool first = true;
    auto flush = [&](uint32_t end) {
      if (run_ep == -2) return;
      snprintf(buf, sizeof buf, "%s%u,%u,%" PRId64, first ? "" : ",", run_start, end - run_start, run_ep);
      json += buf;
      first = false;
    };
    for (uint32_t c = 0; c < columns; c++) {
      int64_t ep = col_episodes[c].empty() && run_ep != -2 ? run_ep : -1;  // no pass: the episode before holds
      uint32_t best = 0;
      for (const auto &[e, n] : col_episodes[c])
        if (n > best) best = n, ep = e;
      if (ep != run_ep) {
        flush(c);
        run_ep = ep;
        run_start = c;
      }
    }
    flush(columns);
  }

  // Per lane and column: samples, state classes and stacks, in one sort.
  auto node_of = [&](uint32_t stack) { return stack == kNoStack ? 0u : t.stack_node[stack]; };
  struct cell_rec {
    uint64_t key;  // lane << 32 | column
    uint32_t node;
    uint8_t cls;  // thread_class
  };
  std::vector<cell_rec> cells;
  cells.reserve(f.samples.size());
  for (const sample_rec &s : f.samples)
    cells.push_back({uint64_t(lane_of[s.thread]) << 32 | pass_col[s.pass], node_of(s.stack), uint8_t(s.cls)});
  std::vector<uint8_t> in_flame;
  in_flame.reserve(f.samples.size());
  for (const sample_rec &s : f.samples) in_flame.push_back((flame_mask >> s.cls & 1) && s.stack != kNoStack);
  std::vector<uint64_t> hist_keys;  // column << 32 | node of the samples the flame graph counts
  for (size_t i = 0; i < cells.size(); i++)
    if (in_flame[i]) hist_keys.push_back(uint64_t(uint32_t(cells[i].key)) << 32 | cells[i].node);
  std::vector<uint8_t>().swap(in_flame);
  std::sort(cells.begin(), cells.end(),
            [](const cell_rec &a, const cell_rec &b) { return a.key != b.key ? a.key < b.key : a.node < b.node; });

  std::vector<group_out::lane> &out = g.lanes;
  out.resize(lane_thread.size());
  for (size_t l = 0; l < lane_thread.size(); l++) out[l].thread = lane_thread[l];
  std::vector<run> open(lane_thread.size());
  std::vector<uint64_t> passes_before(columns + 1, 0);  // passes in the columns before each column
  for (uint32_t c = 0; c < columns; c++) passes_before[c + 1] = passes_before[c] + col_passes[c];
  auto emit = [&](uint32_t lane, const run &r) {
    if (r.len == 0) return;
    out[lane].runs.push_back(r);
    used[r.node] = 1;
  };
  for (size_t i = 0; i < cells.size();) {
    const uint64_t key = cells[i].key;
    const uint32_t lane = uint32_t(key >> 32), col = uint32_t(key);
    uint32_t count = 0, cls_n[kThreadClasses] = {}, top = 0, top_node = 0;
    while (i < cells.size() && cells[i].key == key) {
      const uint32_t node = cells[i].node;
      uint32_t n = 0;
      for (; i < cells.size() && cells[i].key == key && cells[i].node == node; i++) {
        n++;
        cls_n[cells[i].cls]++;
      }
      count += n;
      if (n > top) top = n, top_node = node;
    }
    thread_class cls = kClassPreference[0];
    for (thread_class c : kClassPreference)
      if (cls_n[c] > cls_n[cls]) cls = c;
    out[lane].samples += count;
    out[lane].active += cls_n[tc_running] + cls_n[tc_native];
    run &r = open[lane];
    // Columns without any pass (the passes' jitter leaves some) hold the state of the pass before.
    if (r.len && r.start + r.len < col && passes_before[col] == passes_before[r.start + r.len]) r.len = col - r.start;
    if (r.len && r.start + r.len == col && r.cls == unsigned(cls) && r.node == top_node && r.count == count &&
        r.top == top) {
      r.len++;
    } else {
      emit(lane, r);
      r = run{col, 1, unsigned(cls), top_node, count, top};
    }
  }
  for (size_t l = 0; l < out.size(); l++) emit(uint32_t(l), open[l]);
  std::vector<cell_rec>().swap(cells);

  // The flame graph's counts: (cell, node, samples), cells twice as wide until the entries fit the budget.
  struct entry {
    uint32_t cell, node;
    uint64_t n;
  };
  std::vector<entry> hist;
  std::sort(hist_keys.begin(), hist_keys.end());
  for (size_t i = 0; i < hist_keys.size();) {
    size_t j = i;
    while (j < hist_keys.size() && hist_keys[j] == hist_keys[i]) j++;
    hist.push_back({uint32_t(hist_keys[i] >> 32), uint32_t(hist_keys[i]), j - i});
    i = j;
  }
  std::vector<uint64_t>().swap(hist_keys);
  auto merge_equal = [](std::vector<entry> &h) {
    std::sort(h.begin(), h.end(),
              [](const entry &a, const entry &b) { return a.cell != b.cell ? a.cell < b.cell : a.node < b.node; });
    size_t k = 0;
    for (size_t i = 0; i < h.size(); i++) {
      if (k && h[k - 1].cell == h[i].cell && h[k - 1].node == h[i].node)
        h[k - 1].n += h[i].n;
      else
        h[k++] = h[i];
    }
    h.resize(k);
  };
  uint32_t width = 1;
  while (hist.size() > lim.range_entries && width < columns) {
    width *= 2;
    for (entry &e : hist) e.cell /= 2;
    merge_equal(hist);
  }
  if (hist.size() > lim.range_entries) {
    // One cell for the whole file and still too many stacks: keep them to the depth at which they fit.
    for (uint32_t d = 64;; d /= 2) {
      std::vector<entry> cut = hist;
      for (entry &e : cut) e.node = cut_to_depth(t, e.node, d);
      merge_equal(cut);
      if (cut.size() <= lim.range_entries || d == 1) {
        hist = std::move(cut);
        gs.cut = true;
        gs.cut_depth = std::min(gs.cut_depth, d);
        break;
      }
    }
  }
  g.hist_cell = width;
  const uint32_t cells_n = (columns + width - 1) / width;
  for (size_t i = 0; g.hist_at.size() <= cells_n;) {
    const uint32_t cell = uint32_t(g.hist_at.size() - 1);
    for (; i < hist.size() && hist[i].cell == cell; i++) {
      g.hist.push_back({hist[i].node, uint32_t(hist[i].n)});
      used[hist[i].node] = 1;
    }
    g.hist_at.push_back(g.hist.size());
  }

  // Lanes, the busiest first.
  std::sort(out.begin(), out.end(), [&](const group_out::lane &a, const group_out::lane &b) {
    if (a.active != b.active) return a.active > b.active;
    if (a.samples != b.samples) return a.samples > b.samples;
    return thread_name(p, a.thread) < thread_name(p, b.thread);
  });
}

// Appends the rest of g, with node ids as the page numbers them.
void append_group(std::string &json, const profile &p, const group_out &g, const std::vector<uint32_t> &page_node) {
  char buf[160];
  json += g.head;
  snprintf(buf, sizeof buf, "],\"histCell\":%u,\"hist\":[", g.hist_cell);
  json += buf;
  for (size_t k = 0; k < g.hist.size(); k++) {
    snprintf(buf, sizeof buf, "%s%u,%u", k ? "," : "", page_node[g.hist[k].first], g.hist[k].second);
    json += buf;
  }
  json += "],\"histAt\":[";
  for (size_t c = 0; c < g.hist_at.size(); c++) {
    if (c) json.push_back(',');
    append_number(json, g.hist_at[c]);
  }
  json += "],\"lanes\":[";
  for (size_t l = 0; l < g.lanes.size(); l++) {
    const group_out::lane &lane = g.lanes[l];
    json += l ? ",{\"name\":" : "{\"name\":";
    append_json_quoted(json, thread_name(p, lane.thread));
    snprintf(buf, sizeof buf, ",\"id\":%" PRId64 ",\"samples\":%" PRIu64 ",\"active\":%" PRIu64 ",\"runs\":[",
             thread_id(p, lane.thread), lane.samples, lane.active);
    json += buf;
    for (size_t k = 0; k < lane.runs.size(); k++) {
      const run &r = lane.runs[k];
      snprintf(buf, sizeof buf, "%s%u,%u,%u,%u,%u,%u", k ? "," : "", r.start, r.len, r.cls, page_node[r.node], r.count,
               r.top);
      json += buf;
    }
    json += "]}";
  }
  json += "]}";
}

// Appends the part of t that the page refers to: the used nodes and their callers, in preorder as before,
// with only the names they need. page_node gets each kept node's index on the page.
void append_used_tree(std::string &json, const flame_tree &t, std::vector<uint8_t> used,
                      std::vector<uint32_t> &page_node) {
  used[0] = 1;
  for (size_t i = t.name.size(); i-- > 1;)  // children come after their parents
    if (used[i]) used[t.parent[i]] = 1;
  page_node.assign(t.name.size(), 0);
  std::vector<uint32_t> kids(t.name.size(), 0), page_name(t.names.size(), UINT32_MAX);
  std::vector<uint32_t> names;
  uint32_t n = 0;
  for (size_t i = 0; i < t.name.size(); i++) {
    if (!used[i]) continue;
    page_node[i] = n++;
    if (i) kids[t.parent[i]]++;
    if (page_name[t.name[i]] == UINT32_MAX) {
      page_name[t.name[i]] = uint32_t(names.size());
      names.push_back(t.name[i]);
    }
  }
  json += "\"names\":[";
  for (size_t k = 0; k < names.size(); k++) {
    if (k) json.push_back(',');
    append_json_quoted(json, t.names[names[k]]);
  }
  json += "],\"tree\":[";
  char buf[64];
  bool first = true;
  for (size_t i = 0; i < t.name.size(); i++) {
    if (!used[i]) continue;
    snprintf(buf, sizeof buf, "%s%u,%" PRIu64 ",%u", first ? "" : ",", page_name[t.name[i]], t.total[i], kids[i]);
    json += buf;
    first = false;
  }
  json += "]";
}

}  // namespace

int run_timeline(const options &o) {
  profile p;
  std::vector<file_samples> files(o.files.size());
  sample_sink sink;
  sink.pass = [&](const pass_info &pi) {
    if (!pi.kept) return;
    files[pi.file].pass_time.push_back(pi.time);
    files[pi.file].pass_episode.push_back(pi.episode);
  };
  sink.sample = [&](const thread_sample &s) {
    file_samples &f = files[s.file];
    // A thread without a frame to show is drawn by no view (the VM's own threads, the agent's).
    if (f.pass_time.empty() || s.frameless || s.stack == kNoStack) return;
    f.samples.push_back({uint32_t(f.pass_time.size() - 1), s.thread, s.stack, s.cls});
  };
  const int status = build_profile(o, p, &sink);
  if (status == kExitUnreadable) return status;

  // The range's flame graph counts what `sptrace flame` counts, unless --state picked the samples already.
  const bool all_states = o.state_text.empty() || o.state_text == "all";
  const unsigned flame_mask = all_states ? kClassesRunnable : kClassesAll;
  const flame_tree t = make_flame_tree(p, p.counts, o.dotted);

  std::string json = "{\"title\":";
  append_json_quoted(json, "Timeline of " + p.title);
  size_t passes = 0, samples = 0;
  std::vector<bool> drawn(p.threads.size(), false);
  for (const file_samples &f : files) {
    passes += f.pass_time.size();
    samples += f.samples.size();
    for (const sample_rec &s : f.samples) drawn[s.thread] = true;
  }
  char buf[200];
  snprintf(buf, sizeof buf, "%zu thread samples of %zu threads in %zu passes", samples,
           size_t(std::count(drawn.begin(), drawn.end(), true)), passes);
  json += ",\"totals\":";
  append_json_quoted(json, buf);
  std::string what = "state " + o.state_text;
  if (all_states) {
    what.clear();
    for (int c = 0; c < kThreadClasses; c++)
      if (flame_mask >> c & 1) what += std::string(what.empty() ? "state " : ", ") + thread_class_name(thread_class(c));
  }
  json += ",\"flameWhat\":";
  append_json_quoted(json, what);
  // The page within kMaxPage: a summary too large for it is made again with half the columns and counts.
  const std::string head = json;
  limits lim;
  for (bool coarser = false;; coarser = true) {
    json = head;
    group_stats gs;
    std::vector<group_out> groups(files.size());
    std::vector<uint8_t> used(t.name.size(), 0);
    for (size_t i = 0; i < files.size(); i++)
      make_group(groups[i], p, t, o.files[i], files[i], flame_mask, lim, gs, used);
    std::vector<uint32_t> page_node;
    json.push_back(',');
    append_used_tree(json, t, std::move(used), page_node);
    json += ",\"groups\":[";
    for (size_t i = 0; i < groups.size(); i++) {
      if (i) json.push_back(',');
      append_group(json, p, groups[i], page_node);
    }
    json += "],\"note\":";
    std::string note;
    if (coarser) {
      snprintf(buf, sizeof buf, "To stay within %zu MB, this page has at most %" PRIu64 " columns per file",
               kMaxPage / 1000000, lim.max_columns);
      note = buf;
    }
    if (gs.cut) {
      snprintf(buf, sizeof buf,
               "%sThe run holds more than %" PRIu64
               " distinct stacks, so the range's flame graph shows them to depth %u; sptrace flame --from/--to "
               "has them whole",
               note.empty() ? "" : ". ", lim.range_entries, gs.cut_depth);
      note += buf;
    }
    append_json_quoted(json, note.empty() ? std::string(kSampleNote) : note + ". " + kSampleNote);
    json += "}";
    if (json.size() + sizeof kTimelinePage <= kMaxPage || lim.max_columns <= 16) break;
    lim.max_columns /= 2;
    lim.cell_budget /= 2;
    lim.range_entries /= 2;
  }
  const int written = write_page(kTimelinePage, json, o.output);
  if (written != kExitOk) return written;
  if (samples == 0) fprintf(stderr, "sptrace: no samples match (%s)\n", describe_filters(o).c_str());
  return status;
}

}  // namespace sptrace
