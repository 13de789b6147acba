// Evaluates a table of URL patterns and inputs with the urlpattern-polyfill
// package, for comparison with dorvan::url::url_pattern.
//   node urlpattern_reference.cjs <cases.json>
// cases.json: [{"mode": "plain" | "remote", "pattern": "...", "inputs": ["..."]}]
// Prints: [{"error": bool, "components": {...}, "results": [bool, ...]}]
// "remote" patterns get the completions of the permission tables: an empty
// search or hash and an empty or "/" pathname become "*".
'use strict';
const fs = require('fs');
const { URLPattern } = require('urlpattern-polyfill/urlpattern');

const names = ['protocol', 'username', 'password', 'hostname', 'port', 'pathname', 'search', 'hash'];
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = cases.map(({ mode, pattern, inputs }) => {
  let p;
  try {
    p = new URLPattern(pattern);
    if (mode === 'remote') {
      const init = {};
      for (const n of names) init[n] = p[n];
      if (init.pathname === '' || init.pathname === '/') init.pathname = '*';
      if (init.search === '') init.search = '*';
      if (init.hash === '') init.hash = '*';
      p = new URLPattern(init);
    }
  } catch (e) {
    return { error: true, components: {}, results: [] };
  }
  const components = {};
  for (const n of names) components[n] = p[n];
  const results = inputs.map((input) => {
    try {
      return p.test(input);
    } catch (e) {
      return false;
    }
  });
  return { error: false, components, results };
});
process.stdout.write(JSON.stringify(out));
