// Evaluated once, after the parser, in the interpreter that prepares
// scripts; its value is the function the host calls with a script and the
// name of its stop check. Promise jobs run one after another, each entered
// afresh, so the engine's time limit never sees a loop through await or
// then: a call of the check at the start of every function body and loop
// body lets the run stop such a loop wherever it goes round. Nothing added
// holds a line break, so lines keep their numbers; every mark names the
// check, so a function's source text can be given without them.
(function (acorn) {
  'use strict';
  return function (source, check) {
    var program = acorn.parse(source, {ecmaVersion: 'latest', sourceType: 'script'});
    var call = check + '();';
    var mark = '/*' + check + '*/';
    var edits = [];
    function add(pos, closing, text) {
      edits.push({pos: pos, closing: closing, order: edits.length, text: text});
    }
    // A body that is not a block becomes one, or a parenthesised sequence.
    function statementBody(node) {
      if (node.type === 'BlockStatement') {
        add(node.start + 1, false, call);
      } else {
        add(node.start, false, '{' + mark + call);
        add(node.end, true, mark + '}');
      }
    }
    function visit(node) {
      switch (node.type) {
        case 'FunctionDeclaration':
        case 'FunctionExpression':
        case 'ArrowFunctionExpression':
          if (node.body.type === 'BlockStatement') {
            // After the directive prologue, which must stay first.
            var pos = node.body.start + 1;
            var lead = '';
            for (var i = 0; i < node.body.body.length; i++) {
              if (node.body.body[i].directive === undefined) break;
              pos = node.body.body[i].end;
              lead = ';';
            }
            add(pos, false, lead + call);
          } else {
            add(node.body.start, false, '(' + mark + check + '(), ');
            add(node.body.end, true, mark + ')');
          }
          break;
        case 'WithStatement':
          // Its object could stand in for the check.
          throw new SyntaxError('with statements are not available in code mode');
        case 'ForStatement':
        case 'ForInStatement':
        case 'ForOfStatement':
        case 'WhileStatement':
        case 'DoWhileStatement':
          statementBody(node.body);
          break;
      }
      for (var key in node) {
        var v = node[key];
        if (!v || typeof v !== 'object') continue;
        if (Array.isArray(v)) {
          for (var j = 0; j < v.length; j++) {
            if (v[j] && typeof v[j].type === 'string') visit(v[j]);
          }
        } else if (typeof v.type === 'string') {
          visit(v);
        }
      }
    }
    visit(program);
    // At one position: closings before openings, inner closings first,
    // outer openings first.
    edits.sort(function (a, b) {
      if (a.pos !== b.pos) return a.pos - b.pos;
      if (a.closing !== b.closing) return a.closing ? -1 : 1;
      return a.closing ? b.order - a.order : a.order - b.order;
    });
    var out = '';
    var at = 0;
    for (var k = 0; k < edits.length; k++) {
      out += source.slice(at, edits[k].pos) + edits[k].text;
      at = edits[k].pos;
    }
    return out + source.slice(at);
  };
})
