// Starts s3rver on 127.0.0.1 with a port chosen by the system and the data
// directory given as the first argument, prints "PORT <n>" once it listens,
// and stops when its standard input closes (the test fixture holds the pipe,
// so a crashed test does not leave it behind).
'use strict';
const path = require('path');
const moduleDir = process.env.VYR_S3RVER_DIR;
const S3rver = require(path.join(moduleDir, 'node_modules', 's3rver'));

const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  directory: process.argv[2],
  silent: true,
});

server.run().then(
  (address) => {
    process.stdout.write(`PORT ${address.port}\n`);
  },
  (error) => {
    process.stderr.write(`s3rver failed: ${error}\n`);
    process.exit(1);
  });

process.stdin.on('end', () => {
  server.close().finally(() => process.exit(0));
});
process.stdin.resume();
