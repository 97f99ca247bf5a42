#!/usr/bin/env python3
"""An ordinary asyncio service, the kind users put behind a tunnel: it reads
with the default `data_received` (at most 256 KiB per call) and only counts.

    python3 bench/asyncio_backend.py     # prints its loopback port

A connection whose first byte is "D" followed by a decimal size and a newline
is sent that many bytes (1 MiB writes, pausing while more than 4 MiB wait in
the transport), then closed. Any other connection is counted: at its end of
stream the service answers the count of bytes it received, in decimal.
"""

import asyncio

CHUNK = b"x" * (1 << 20)
HIGH_WATER = 4 << 20


class Service(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport
        self.received = 0
        self.head = b""
        self.sending = False
        self.resumed = None

    def data_received(self, data):
        if self.sending:
            return
        if self.received == 0 and (self.head or data[:1] == b"D"):
            self.head += data
            if b"\n" in self.head:
                self.sending = True
                size = int(self.head[1:self.head.index(b"\n")])
                asyncio.get_running_loop().create_task(self.send(size))
            return
        self.received += len(data)

    async def send(self, size):
        left = size
        while left > 0:
            piece = CHUNK if left >= len(CHUNK) else CHUNK[:left]
            self.transport.write(piece)
            left -= len(piece)
            if self.transport.get_write_buffer_size() > HIGH_WATER:
                self.resumed = asyncio.get_running_loop().create_future()
                await self.resumed
        self.transport.close()

    def resume_writing(self):
        if self.resumed is not None and not self.resumed.done():
            self.resumed.set_result(None)

    def eof_received(self):
        if not self.sending:
            self.transport.write(str(self.received).encode())
            self.transport.close()


async def main():
    server = await asyncio.get_running_loop().create_server(Service, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
