// The installer output panel's model: lines of an update or rollback run as the service's
// event stream delivers them, each with its kind, kept up to a bound.

// A line of 52 "#" or a line starting "## " is one of the run's banners; a line with "E:"
// anywhere counts as an error, as the service itself counts it; "W:" marks a warning.
export function classify(line) {
  if (/^#{52}$/.test(line) || line.startsWith('## ')) return 'banner';
  if (line.includes('E:')) return 'error';
  if (/(^|\s)W:/.test(line)) return 'warning';
  return 'text';
}

// The data of one "message" event as a line: the stream turns a progress line "abc\n" into
// the data "abc\n"; the trailing line end is dropped, carriage returns are already gone.
export function eventLine(data) {
  return String(data).replace(/\n$/, '');
}

export class LineLog {
  constructor(limit = 5000) {
    this.limit = limit;
    this.lines = [];
    this.dropped = 0;
    this.errors = 0;
  }

  // Adds the data of one event; returns the entries added (an event may hold several lines
  // when a line of the installer held line ends of its own).
  add(data) {
    const added = eventLine(data)
      .split('\n')
      .map((text) => ({ text, kind: classify(text) }));
    for (const entry of added) {
      if (entry.kind === 'error') this.errors += 1;
      this.lines.push(entry);
    }
    if (this.lines.length > this.limit) {
      const extra = this.lines.length - this.limit;
      this.lines.splice(0, extra);
      this.dropped += extra;
    }
    return added;
  }

  clear() {
    this.lines = [];
    this.dropped = 0;
    this.errors = 0;
  }
}

// Whether a scrolled element is at (or within `slack` pixels of) its bottom: the panel keeps
// following new lines only then, so an operator who scrolled up to read is not pulled away.
export function atBottom({ scrollTop, scrollHeight, clientHeight }, slack = 24) {
  return scrollHeight - scrollTop - clientHeight <= slack;
}
