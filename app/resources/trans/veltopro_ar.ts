<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ar">
<context>
    <name>KivoMainWindow</name>
    <message>
        <source>Kivo</source>
        <translation>كيفو</translation>
    </message>
</context>
</TS>
