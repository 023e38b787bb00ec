// The switches that keep a test's Chromium on this machine, from offline-flags.json (the one
// list shared with the Python tests, which hand it to Qt WebEngine).
import fs from "node:fs";

const LIST = new URL("./offline-flags.json", import.meta.url);
const RULES = "--host-resolver-rules=";

export const OFFLINE_SWITCHES = Object.freeze(JSON.parse(fs.readFileSync(LIST, "utf8")).switches);

// Everything a test passes to chromium.launch*/launchPersistentContext as `args`. `hostMaps`
// ("NAME:PORT 127.0.0.1:PORT" each) go in front of the shared resolver rules, which still
// answer every other name (and the mapped names on other ports) with "not found".
export function chromiumArgs({ hostMaps = [], extra = [] } = {}) {
  const switches = OFFLINE_SWITCHES.map((s) => {
    if (!s.startsWith(RULES) || hostMaps.length === 0) return s;
    for (const m of hostMaps) {
      if (!/ 127\.0\.0\.1:\d+$/.test(m)) throw new Error(`a host map must point at loopback: ${m}`);
    }
    // An exclusion wins over every map of its name, so a mapped name loses its exclusion.
    const mapped = hostMaps.map((m) => m.split(":")[0]);
    const shared = s.slice(RULES.length).split(",").map((r) => r.trim())
      .filter((r) => !mapped.some((name) => r === `EXCLUDE ${name}`));
    return RULES + [...hostMaps.map((m) => `MAP ${m}`), ...shared].join(", ");
  });
  return ["--headless", "--no-sandbox", "--disable-gpu", ...switches, ...extra];
}
