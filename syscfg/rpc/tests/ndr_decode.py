#!/usr/bin/python3
"""Reads a SysapiGeneral request's stub data (hex, argv[1]) with impacket's
NDR engine, an implementation independent of ours, and prints:
  count N        the struct's count
  text HEX       the UTF-16LE units it found, as UTF-8 (with the NUL)
  again HEX      the stub data impacket encodes from what it read
"""
import struct
import sys

from impacket.dcerpc.v5.dtypes import ULONG
from impacket.dcerpc.v5.ndr import NDRCALL, NDRPOINTER, NDRSTRUCT, NDRUniConformantArray


class WCHARS(NDRUniConformantArray):
    item = '<H'


class PWCHARS(NDRPOINTER):
    referent = (('Data', WCHARS),)


class TEXT(NDRSTRUCT):
    structure = (('count', ULONG), ('text', PWCHARS))


class SysapiGeneral(NDRCALL):
    opnum = 0
    structure = (('request', TEXT),)


data = bytes.fromhex(sys.argv[1])
call = SysapiGeneral(data)
units = call['request']['text']
print('count %d' % call['request']['count'])
print('text ' + struct.pack('<%dH' % len(units), *units).decode('utf-16-le').encode('utf-8').hex())
print('again ' + call.getData().hex())
