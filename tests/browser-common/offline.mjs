// The switches that keep a test's Chromium on this machine, from offline-flags.json (the one
// list shared with the Python tests, which hand it to Qt WebEngine).
import fs from "node:fs";

const LIST = new URL("./offline-flags.json", import.meta.url);

export const OFFLINE_SWITCHES = Object.freeze(JSON.parse(fs.readFileSync(LIST, "utf8")).switches);

// Everything a test passes to chromium.launch*/launchPersistentContext as `args`.
export function chromiumArgs(extra = []) {
  return ["--headless", "--no-sandbox", "--disable-gpu", ...OFFLINE_SWITCHES, ...extra];
}
