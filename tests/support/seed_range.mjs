// The seeds a generated test runs, read from the setting every such test shares (as
// seed_range.h reads it for the C++ tests): TOVIK_SEEDS=<first>-<last> runs those,
// TOVIK_SEEDS=<n> replays one and the test prints each step as it goes; unset (or empty), CI's
// seeds [ciFirst, ciLast].

export function parseSeedRange(text) {
  const match = /^(\d{1,15})(?:-(\d{1,15}))?$/.exec(text);
  const first = match ? Number(match[1]) : NaN;
  const last = match?.[2] !== undefined ? Number(match[2]) : first;
  if (!match || last < first) {
    throw new Error(`TOVIK_SEEDS='${text}': give <first>-<last> (e.g. 101-400) or one seed <n>`);
  }
  return { first, last, replay: match[2] === undefined };
}

// { seeds, replay }: the seeds to run, in order, and whether one seed is replayed. A setting of
// another form ends the test with that one line, exit 2.
export function seedsToRun(ciFirst, ciLast, text = process.env.TOVIK_SEEDS) {
  let range = { first: ciFirst, last: ciLast, replay: false };
  try {
    if (text) range = parseSeedRange(text);
  } catch (error) {
    console.log(error.message);
    process.exit(2);
  }
  const { first, last, replay } = range;
  return { seeds: Array.from({ length: last - first + 1 }, (_, i) => first + i), replay };
}
