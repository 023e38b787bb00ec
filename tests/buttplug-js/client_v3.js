// The official Buttplug JavaScript client (message version 3) against the helper's Buttplug server.
// Usage: node client_v3.js <port>. Prints one JSON line per step; exits 0 when every step passed.
'use strict';
const { ButtplugClient, ButtplugNodeWebsocketClientConnector } = require('buttplug');

const port = Number(process.argv[2]);
const timeout = (ms, what) => new Promise((_, reject) => setTimeout(() => reject(new Error(`timed out: ${what}`)), ms));

async function main() {
  const client = new ButtplugClient('official-js-client');
  const added = new Promise((resolve) => client.addListener('deviceadded', resolve));
  await Promise.race([client.connect(new ButtplugNodeWebsocketClientConnector(`ws://127.0.0.1:${port}`)), timeout(10000, 'connect')]);
  console.log(JSON.stringify({ step: 'connected', connected: client.connected }));

  const device = client.devices.length > 0 ? client.devices[0] : await Promise.race([added, timeout(10000, 'device')]);
  console.log(JSON.stringify({ step: 'device', name: device.name, index: device.index, vibrators: device.vibrateAttributes.length }));

  await Promise.race([device.vibrate(0.5), timeout(10000, 'vibrate')]);
  console.log(JSON.stringify({ step: 'vibrated' }));

  await client.disconnect();
  console.log(JSON.stringify({ step: 'done' }));
}

main().then(() => process.exit(0), (e) => {
  console.error('FAILED', e && e.stack ? e.stack : e);
  process.exit(1);
});
