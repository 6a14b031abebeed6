// The second WHATWG URL parser of the differential test: node's built-in URL
// and URLSearchParams. Reads {"urls": [[input, base or null], ...], "forms":
// [[[name, value], ...], ...]} from the file named on the command line and
// writes the parts of each URL (null where it does not parse) and each form's
// serialization.
'use strict';
const fs = require('fs');

const request = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const urls = request.urls.map(([input, base]) => {
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    return {
      href: url.href, origin: url.origin, protocol: url.protocol, username: url.username,
      password: url.password, host: url.host, hostname: url.hostname, port: url.port,
      pathname: url.pathname, search: url.search, hash: url.hash,
    };
  } catch (error) {
    return null;
  }
});
const forms = request.forms.map((pairs) => new URLSearchParams(pairs).toString());
process.stdout.write(JSON.stringify({urls, forms}));
