// Drives `tessaline --mcp` with the official MCP TypeScript SDK client, the
// way an agent host does: connect, list tools, call tools, read resources.
// Usage: node sdk_client.mjs <path of the tessaline program>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const program = process.argv[2];
assert.ok(program, 'usage: node sdk_client.mjs <tessaline program>');

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaline-sdk-'));
const org = path.join(home, 'Tessaline', 'acme');
const itemText = [
  '---',
  'id: 0d3c9a52-7f1e-4b8a-9c2d-5e6f7a8b9c0d',
  'content_id: TSK-PLT-000001',
  'type: task',
  "title: 'Fix login: token timeout'",
  'status: open',
  'version: 3',
  'space_type: unit',
  'space_id: 5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b',
  '---',
  '',
  'The token expires after five minutes.',
  '',
].join('\n');
const write = (relative, text) => {
  const file = path.join(org, relative);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
};
write('AGENTS.md', '# Acme\n\nGuidance for agents.\n');
write('units/platform-team/content/tasks/open/TSK-PLT-000001-fix-login.md', itemText);

const checks = [];
const check = (name, body) => checks.push({ name, body });
let client;

check('the server introduces itself', () => {
  const info = client.getServerVersion();
  assert.equal(info.name, 'tessaline');
  assert.equal(info.version, '1.0.0');
  assert.equal(info.title, 'Tessaline MCP Server');
  assert.match(client.getInstructions(), /^Tessaline workspace MCP server\./);
  const capabilities = client.getServerCapabilities();
  assert.deepEqual(capabilities.tools, { listChanged: false });
  assert.deepEqual(capabilities.resources, { subscribe: false, listChanged: false });
});

check('ping', async () => {
  assert.deepEqual(await client.ping(), {});
});

check('tools/list gives the eleven tools in order', async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name), [
    'create_content', 'update_content', 'search', 'list_spaces', 'list_content',
    'get_content', 'archive_content', 'sync', 'list_attachments', 'download_attachment',
    'upload_attachment',
  ]);
  for (const tool of tools) assert.equal(tool.inputSchema.type, 'object');
});

check('tools/call reads an item and lists spaces', async () => {
  const item = await client.callTool({ name: 'get_content', arguments: { content_id: 'TSK-PLT-000001' } });
  assert.deepEqual(item.content, [{ type: 'text', text: itemText }]);
  assert.equal(item.isError, undefined);
  const spaces = await client.callTool({ name: 'list_spaces', arguments: {} });
  assert.equal(spaces.content[0].text, 'Spaces:\n- units/platform-team');
  const missing = await client.callTool({ name: 'get_content', arguments: { content_id: 'NOPE-1' } });
  assert.equal(missing.isError, true);
  assert.equal(missing.content[0].text, 'Content item not found: NOPE-1');
});

check('resources are listed and read', async () => {
  const { resources } = await client.listResources();
  assert.deepEqual(resources.map((resource) => resource.uri), ['workspace://spaces', 'workspace://agents.md']);
  const agents = await client.readResource({ uri: 'workspace://agents.md' });
  assert.deepEqual(agents.contents, [{
    uri: 'workspace://agents.md', mimeType: 'text/markdown', text: '# Acme\n\nGuidance for agents.\n',
  }]);
  const item = await client.readResource({ uri: 'workspace://content/TSK-PLT-000001' });
  assert.equal(item.contents[0].text, itemText);
});

check('an unknown method is refused as a protocol error', async () => {
  await assert.rejects(client.request({ method: 'prompts/list', params: {} },
    (await import('@modelcontextprotocol/sdk/types.js')).ListPromptsResultSchema), /-32601|Method not found/);
});

let passed = 0;
let failed = 0;
try {
  const transport = new StdioClientTransport({
    command: program,
    args: ['--mcp'],
    env: { HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin' },
    stderr: 'inherit',
  });
  client = new Client({ name: 'tessaline-interop-test', version: '1.0.0' });
  await client.connect(transport);
  for (const { name, body } of checks) {
    try {
      await body();
      passed += 1;
      console.log(`ok - ${name}`);
    } catch (error) {
      failed += 1;
      console.log(`not ok - ${name}\n${error.stack ?? error}`);
    }
  }
  await client.close();
} catch (error) {
  failed += 1;
  console.log(`not ok - connecting to ${program}\n${error.stack ?? error}`);
} finally {
  fs.rmSync(home, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
