// Judges one scenario of the MCP conformance suite from its --verbose output on standard input: every check must
// pass, save those the suite marks untestable here and those that concern features a tools-only server does not
// offer. Prints one line per scenario (and each failed check); exits 1 when a check failed.
// Usage: node conformance_verdict.mjs SCENARIO <REPORT
// Checks of applicable scenarios that exercise prompts or resources, which talvane-mcp does not serve.
const notApplicable = new Set([
  "sep-2549-prompts-list-caching-hints",
  "sep-2549-resources-list-caching-hints",
  "sep-2549-resources-templates-list-caching-hints",
]);

const scenario = process.argv[2] ?? "?";
let text = "";
for await (const chunk of process.stdin) text += chunk;
const start = text.indexOf("[");
let checks = null;
// The verbose report is the first JSON array in the output; text may follow it.
for (let end = text.indexOf("\n]", start); start >= 0 && end >= 0; end = text.indexOf("\n]", end + 1)) {
  try {
    checks = JSON.parse(text.slice(start, end + 2));
    break;
  } catch {}
}
if (!Array.isArray(checks)) {
  console.log(`FAIL ${scenario}: no report\n${text.slice(0, 4000)}`);
  process.exit(1);
}
const counts = { passed: 0, failed: 0, skipped: 0, warnings: 0 };
const failures = [];
for (const check of checks) {
  if (check.status === "SUCCESS") counts.passed++;
  else if (check.status === "WARNING") counts.warnings++;
  else if (check.status === "FAILURE") {
    if (check.details?.untestable || notApplicable.has(check.id)) counts.skipped++;
    else {
      counts.failed++;
      failures.push(`  ${check.id}: ${check.errorMessage ?? check.description}`);
    }
  } else counts.skipped++;
}
const ok = counts.failed === 0;
console.log(`${ok ? "ok  " : "FAIL"} ${scenario}: ${counts.passed} passed, ${counts.failed} failed, ` +
            `${counts.skipped} not applicable, ${counts.warnings} warnings`);
for (const line of failures) console.log(line);
process.exit(ok ? 0 : 1);
