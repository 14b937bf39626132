// How numbers, sizes, durations and dates are shown.

const SIZE_UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

/** 999 → "999 B", 1000 → "1.0 KB", 150000 → "146 KB", 104857600 → "100 MB". */
export function formatSize(bytes: number): string {
  let value = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  let unit = 0;
  while (value >= 1000 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const shown = unit === 0 || value >= 100 ? String(Math.round(value)) : value.toFixed(1);
  return `${shown} ${SIZE_UNITS[unit]}`;
}

/** 0.2 → "1 s", 75 → "1 min 15 s", 3725 → "1 h 2 min". */
export function formatDuration(seconds: number): string {
  const secs = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  const rounded = Math.round(secs);
  if (rounded < 60) return `${Math.max(1, rounded)} s`;
  if (rounded < 3600) {
    // Round first so that 119.7 s reads "2 min 0 s", never "1 min 60 s".
    return `${Math.floor(rounded / 60)} min ${rounded % 60} s`;
  }
  const whole = Math.max(Math.floor(secs), 3600);
  return `${Math.floor(whole / 3600)} h ${Math.floor((whole % 3600) / 60)} min`;
}

/** A blank after every run of four digits that another digit follows: "1234 5678 90". */
export function groupDigits(text: string): string {
  return text.replace(/(\d{4})(?=\d)/g, "$1 ");
}

/** What a number field keeps of typed text: digits, white space and "-". */
export function filterNumberInput(text: string): string {
  return text.replace(/[^0-9\s-]/g, "");
}

/** Whole percent done, rounded down; 0 when nothing is known yet. */
export function percentOf(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.max(0, Math.min(100, Math.floor((done / total) * 100)));
}

/** Local date and time in the platform's format. */
export function formatDateTime(unixSecs: number): string {
  return new Date(unixSecs * 1000).toLocaleString();
}

/** Removes every white-space character: "482 915 376" → "482915376". */
export function withoutSpaces(text: string): string {
  return text.replace(/\s+/g, "");
}
