// A requester as a Node.js service would be: amqplib under OpenTelemetry's instrumentation,
// which injects the publish span's traceparent into the request's headers. Sends one
// two-record request to the daemon and prints, as one JSON line, the traceparent it injected,
// its publish span and the reply's guid and headers.
//   node requester.js AMQP_PORT QUEUE PLATFORM REPLY_QUEUE GUID
'use strict';
const { NodeTracerProvider } = require('@opentelemetry/sdk-trace-node');
const { InMemorySpanExporter, SimpleSpanProcessor } = require('@opentelemetry/sdk-trace-base');
const { registerInstrumentations } = require('@opentelemetry/instrumentation');
const { AmqplibInstrumentation } = require('@opentelemetry/instrumentation-amqplib');

const spans = new InMemorySpanExporter();
const provider = new NodeTracerProvider({ spanProcessors: [new SimpleSpanProcessor(spans)] });
provider.register();
registerInstrumentations({ instrumentations: [new AmqplibInstrumentation()] });
const amqp = require('amqplib');  // after the instrumentation, which patches it as it loads

const [port, queue, platform, replies, guid] = process.argv.slice(2);

// MSG_HEAD (guid, count, platform) and one 4064-byte MSG_SEND per parameter text.
function requestBody(records) {
    const head = Buffer.alloc(108);
    head.write(guid, 0, 49, 'latin1');
    head.writeInt32LE(records.length, 52);
    head.write(platform, 56, 49, 'latin1');
    return Buffer.concat([head, ...records.map((text) => {
        const record = Buffer.alloc(4064);
        record.write(text, 0, 3999, 'latin1');
        return record;
    })]);
}

async function main() {
    const conn = await amqp.connect(`amqp://guest:guest@127.0.0.1:${port}`);
    const channel = await conn.createChannel();
    const reply = new Promise((resolve, reject) => {
        setTimeout(() => reject(new Error('no reply within 30 s')), 30000).unref();
        channel.consume(replies, resolve, { noAck: true });
    });
    const options = { headers: {} };
    channel.publish('', queue, requestBody([
        'comtype=echo\r\nnfunc=echo\r\n',
        // A quote, a tab and a byte that is not UTF-8 on their way into the span's JSON.
        'comtype=echo\r\nnfunc=say\r\ntext=the "end"\t\u00fc\r\n',
    ]), options);
    const message = await reply;
    const publish = spans.getFinishedSpans().find((s) => s.kind === 3 /* PRODUCER */);
    console.log(JSON.stringify({
        injected: options.headers.traceparent || null,
        publish: publish ? publish.spanContext() : null,
        reply_guid: message.content.toString('latin1', 0, 50).replace(/\0.*$/s, ''),
        reply_headers: message.properties.headers || {},
    }));
    await channel.close();
    await conn.close();
}

main().catch((e) => {
    console.error(e);
    process.exit(1);
});
