// Measures the RFB client under Node against rfb-testserver: updates per second, bytes, and
// this process's CPU time, over a fixed run. Only measures; asserts nothing.
//   node web/bench/rfb-rate.mjs [scenario] [WxH] [seconds]
import { RfbClient } from '../src/proto/rfb.js';
import { connect, startTestServer } from '../test-support/rfb-support.mjs';

const [scenario = 'fullscreen', size = '1920x1080', seconds = '10'] = process.argv.slice(2);
const server = await startTestServer(['--scenario', scenario, '--size', size]);
const channel = await connect(server.port);
const client = new RfbClient(channel);
await client.start();
const cpu0 = process.cpuUsage();
const frames0 = client.frames;
const bytes0 = client.bytes;
const t0 = performance.now();
await new Promise((resolve) => setTimeout(resolve, Number(seconds) * 1000));
const elapsed = (performance.now() - t0) / 1000;
const cpu = process.cpuUsage(cpu0);
client.close();
await server.stop();
const fps = (client.frames - frames0) / elapsed;
const mbps = (client.bytes - bytes0) / elapsed / 1e6;
const load = (cpu.user + cpu.system) / 1e6 / elapsed;
console.log(`${scenario} ${size}: ${fps.toFixed(1)} updates/s, ${mbps.toFixed(2)} MB/s, CPU ${(load * 100).toFixed(0)}% of one core`);
